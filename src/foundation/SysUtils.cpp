#include "foundation/SysUtils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkInterface>
#include <QTimer>
#include <QUuid>

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace ktv {

namespace {

bool isLoopback(const QHostAddress &a)
{
    return a.isLoopback() || a.toIPv4Address() >> 24 == 127;
}

// The first non-loopback IPv4 address of the interfaces that are up; used
// when the host name resolves only to loopback, as it does on many Linux
// installations.
std::string firstInterfaceIpv4()
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !isLoopback(ip))
                return ip.toString().toStdString();
        }
    }
    return {};
}

} // namespace

std::string getMac()
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        if (iface.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        // The cloud knows devices by a six-byte MAC; tunnels and the like
        // report other lengths or nothing at all.
        const QStringList parts = iface.hardwareAddress().split(QLatin1Char(':'));
        if (parts.size() != 6)
            continue;
        bool wellFormed = true;
        bool allZero = true;
        for (const QString &part : parts) {
            bool ok = false;
            const uint byte = part.toUInt(&ok, 16);
            if (!ok || part.size() != 2) {
                wellFormed = false;
                break;
            }
            if (byte != 0)
                allZero = false;
        }
        if (wellFormed && !allZero)
            return parts.join(QLatin1Char(':')).toUpper().toStdString();
    }
    return {};
}

std::string getIp()
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *list = nullptr;
        if (::getaddrinfo(host, nullptr, &hints, &list) == 0) {
            std::string last;
            for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
                const auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
                if (ai->ai_family != AF_INET || !sin)
                    continue;
                if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127)
                    continue;
                char text[INET_ADDRSTRLEN] = {};
                if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
                    last = text;
            }
            ::freeaddrinfo(list);
            if (!last.empty())
                return last;
        }
    }
    return firstInterfaceIpv4();
}

std::string GetBuildInfo()
{
#ifdef KTV_BUILD_NUMBER
    const std::string build = KTV_BUILD_NUMBER;
    if (!build.empty())
        return build;
#endif
    return "0.0.0.0";
}

std::string getGUID()
{
    return QUuid::createUuid().toString(QUuid::Id128).toUpper().toStdString();
}

namespace {

std::string digestHex(const std::string &text, const EVP_MD *md)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

} // namespace

std::string StrtoMd5(const std::string &text)
{
    return digestHex(text, EVP_md5());
}

std::string sha256Hex(const std::string &bytes)
{
    return digestHex(bytes, EVP_sha256());
}

void Delay(int ms)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const qint64 left = ms - timer.elapsed();
        if (left <= 0)
            return;
        if (QCoreApplication::instance()) {
            // A nested loop woken by a timer sleeps between events instead of
            // spinning, and returns on time even when no event ever comes.
            QEventLoop loop;
            QTimer::singleShot(std::chrono::milliseconds(left), Qt::PreciseTimer, &loop, &QEventLoop::quit);
            loop.exec();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
        }
    }
}

} // namespace ktv
