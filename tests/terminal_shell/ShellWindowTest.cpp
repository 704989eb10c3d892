// The window parts of the shell in this process: the standard message box
// as a person sees it, and the main window before its browser exists.

#include "shell/window/TMsgboxDialog.h"
#include "terminal/TfrmMain.h"

#include "foundation/Encoding.h"
#include "support/ChildProcess.h"
#include "mqtt/TMQTTClient.h"
#include "shell/TMqttService.h"
#include "support/EventLoopWait.h"
#include "support/FreePort.h"
#include "support/LocalDeployment.h"
#include "support/MosquittoBroker.h"
#include "support/PictureText.h"
#include "support/TempDir.h"

#include <httplib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMovie>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace ktv;
using namespace std::chrono_literals;
using ktv::test::TempDir;
using ktv::test::writeFile;

namespace {

// What the polling timer copies off the modal box while it is up, so the test can check it after
// Msgbox has returned and the box is gone.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    Qt::WindowModality modality = Qt::NonModal;
};

// Shows the box with the type and presses `press` once it is on screen.
int showAndPress(int type, QMessageBox::StandardButton press, SeenBox &seen)
{
    // Msgbox blocks in the box's own modal loop, so the press must come from a timer started
    // beforehand; every 20 ms it looks at the active modal widget and does nothing until a
    // QMessageBox is there.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Stopped before clicking so the box is read and pressed once, even if another modal box
        // follows.
        poll.stop();
        seen = {box->windowTitle(), box->text(), box->icon(), box->standardButtons(), box->windowModality()};
        // A button the box lacks still ends the box, by reject, instead of leaving the test
        // waiting on it.
        if (QAbstractButton *b = box->button(press))
            b->click();
        else
            box->reject();
    });
    poll.start();
    TMsgboxDialog dialog;
    return dialog.Msgbox("确认打印?", type);
}

// Each row gives a Windows box type, the icon and buttons Qt must show for it, the button pressed
// and the number Msgbox must return; title, text and application modality are the same for every
// type.
TEST(ShellMsgbox, ShowsTheWindowsBoxTypeAndAnswersWithItsButtonId)
{
    struct Row {
        const char *name;
        int type;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton press;
        int answer;
    };
    // The last three rows give raw numbers with their flags spelled out in the name; the last has
    // no icon flag and so shows NoIcon.
    const std::vector<Row> rows{
        {"MB_OK", MB_OK, QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok, IDOK},
        {"MB_YESNO, yes", MB_YESNO, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes,
         IDYES},
        {"MB_YESNO, no", MB_YESNO, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No, IDNO},
        {"MB_OKCANCEL|MB_ICONEXCLAMATION", 0x31, QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel,
         QMessageBox::Cancel, 2},
        {"MB_RETRYCANCEL|MB_ICONHAND", 0x15, QMessageBox::Critical, QMessageBox::Retry | QMessageBox::Cancel,
         QMessageBox::Retry, 4},
        {"MB_YESNOCANCEL without an icon flag", 3, QMessageBox::NoIcon,
         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel, 2},
    };
    for (const Row &row : rows) {
        SeenBox seen;
        EXPECT_EQ(showAndPress(row.type, row.press, seen), row.answer) << row.name;
        EXPECT_EQ(seen.title, QStringLiteral("系统提示")) << row.name;
        EXPECT_EQ(seen.text, QStringLiteral("确认打印?")) << row.name;
        EXPECT_EQ(seen.icon, row.icon) << row.name;
        EXPECT_EQ(seen.buttons, row.buttons) << row.name;
        EXPECT_EQ(seen.modality, Qt::ApplicationModal) << row.name;
    }
}

// With a hook set, Msgbox passes the text and type to it and returns its answer without showing a
// box; the hook is cleared afterwards so later boxes appear on screen again.
TEST(ShellMsgbox, TestHookAnswersInsteadOfTheBoxAndDefaultsFollowWindows)
{
    std::vector<std::pair<std::string, int>> asked;
    TMsgboxDialog::setAnswerHook([&](const std::string &text, int type) {
        asked.emplace_back(text, type);
        return IDNO;
    });
    TMsgboxDialog dialog(nullptr, true);
    EXPECT_EQ(dialog.Msgbox("是否退出?", MB_YESNO), IDNO);
    TMsgboxDialog::setAnswerHook({});
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{"是否退出?", MB_YESNO}}));
    // The unattended answer is the box's default button.
    EXPECT_EQ(TMsgboxDialog::defaultAnswer(MB_OK), IDOK);
    EXPECT_EQ(TMsgboxDialog::defaultAnswer(MB_YESNO), IDYES);
    // Adding 0x100 to MB_YESNO moves the unattended answer from IDYES to IDNO.
    EXPECT_EQ(TMsgboxDialog::defaultAnswer(MB_YESNO | 0x100), IDNO);
}

// The main window as created, before it is shown (no browser, no checks).
class ShellWindowTest : public ::testing::Test {
protected:
    // Builds the window from a program folder: loading.gif is copied in from the tools build so
    // the animation can load, and Sysconf.ini is written in the ANSI encoding before the settings
    // and window are made, so sysconf() reports what the test wrote.
    std::unique_ptr<TfrmMain> makeWindow(const std::string &sysconf)
    {
        std::filesystem::copy_file(std::filesystem::path(ktv::test::ChildProcess::toolsBinDir()) / "loading.gif",
                                   folder / "loading.gif", std::filesystem::copy_options::overwrite_existing);
        writeFile(folder / "Sysconf.ini", toAnsi(sysconf));
        sysset.initPara(deployment);
        TfrmMainSetup setup;
        setup.programFolder = folder.path();
        return std::make_unique<TfrmMain>(sysset, deployment, std::move(setup));
    }

    // Each test gets its own temporary program folder, so Sysconf.ini and loading.gif never carry
    // over between tests.
    TempDir folder;
    DeploymentSettings deployment = ktv::test::localDeployment();
    TSysset sysset;
};

TEST_F(ShellWindowTest, CoversTheScreenInTheVenueColourWithTheAnimationCentred)
{
    auto window = makeWindow("[界面]\r\n缩放比例=1.5\r\n");
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(window->geometry(), screen);
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window->palette().color(QPalette::Window), QColor(0, 12, 40));
    QLabel *image = window->loadingImage();
    // The animation is 400 by 400 at the centre: on a 1920 by 1080 screen it sits at (760, 340),
    // the integer halves of the leftover width and height.
    EXPECT_EQ(image->geometry(),
              QRect((screen.width() - 400) / 2, (screen.height() - 400) / 2, 400, 400));
    ASSERT_NE(image->movie(), nullptr) << "loading.gif did not load";
    EXPECT_TRUE(image->movie()->isValid());
    EXPECT_GT(image->movie()->frameCount(), 1);
    // The "缩放比例" key under "界面" reaches the window's sysconf as the zoom level.
    EXPECT_EQ(window->sysconf().configZoomLevel, 1.5);
    // Without "显示日志" the log is hidden and takes no lines.
    EXPECT_TRUE(window->logBox()->isHidden());
    // A line sent while the log is hidden is dropped, not kept for later.
    window->MonitorLine(QStringLiteral("printer 127.0.0.2 online"));
    EXPECT_TRUE(window->logBox()->toPlainText().isEmpty());
}

TEST_F(ShellWindowTest, LogShowsAtTheBottomAndIsEmptiedOnceItHoldsMoreThanAHundredLines)
{
    auto window = makeWindow("[调试]\r\n显示日志=1\r\n");
    QPlainTextEdit *log = window->logBox();
    EXPECT_FALSE(log->isHidden());
    // The log is a strip 300 pixels high across the full width at the bottom of the window.
    EXPECT_EQ(log->geometry(), QRect(0, window->height() - 300, window->width(), 300));
    for (int i = 1; i <= 101; ++i)
        window->MonitorLine(QStringLiteral("line %1").arg(i));
    // Each line is one block with text before it, so lines are matched by their end: 101 lines
    // give 101 blocks.
    EXPECT_EQ(log->document()->blockCount(), 101);
    EXPECT_TRUE(log->document()->lastBlock().text().endsWith(QStringLiteral(" line 101")));
    // The next line finds more than a hundred and starts the box afresh.
    window->MonitorLine(QStringLiteral("line 102"));
    EXPECT_EQ(log->document()->blockCount(), 1);
    EXPECT_TRUE(log->toPlainText().endsWith(QStringLiteral(" line 102")));
}

// Notices are kept per key in the order their key first appeared and shown one per line; an empty
// text removes its key, and the strip hides once no key is left.
TEST_F(ShellWindowTest, StaffNoticesStackByKeyAndTheStripGoesWithTheLastOne)
{
    auto window = makeWindow("");
    QLabel *strip = window->staffNoticeStrip();
    EXPECT_TRUE(strip->isHidden());
    window->setStaffNotice("printer", "厨房打印机缺纸");
    window->setStaffNotice(kPushLinkNoticeKey, kPushLinkNoticeText);
    const QString both = QStringLiteral("厨房打印机缺纸\n") + QString::fromUtf8(kPushLinkNoticeText);
    EXPECT_EQ(window->staffNoticeText(), both);
    EXPECT_EQ(strip->text(), both);
    EXPECT_FALSE(strip->isHidden());
    EXPECT_EQ(strip->geometry().top(), 0) << "along the top edge";
    EXPECT_EQ(strip->width(), window->width());
    // A key keeps its place when its text changes.
    window->setStaffNotice("printer", "厨房打印机离线");
    EXPECT_EQ(strip->text(), QStringLiteral("厨房打印机离线\n") + QString::fromUtf8(kPushLinkNoticeText));
    // An empty text removes the printer entry, leaving only the push-link notice.
    window->setStaffNotice("printer", "");
    EXPECT_EQ(strip->text(), QString::fromUtf8(kPushLinkNoticeText));
    // Removing a key that was never set changes nothing.
    window->setStaffNotice("no such key", "");
    EXPECT_EQ(strip->text(), QString::fromUtf8(kPushLinkNoticeText));
    window->setStaffNotice(kPushLinkNoticeKey, "");
    EXPECT_TRUE(window->staffNoticeText().isEmpty());
    EXPECT_TRUE(strip->isHidden());
}

// An HTTP server standing for the cloud on a port chosen before it runs, so
// it can be away and come back where the window expects it.
class CloudOnPort {
public:
    // The port is fixed at construction, so the cloud can start after the window already points at
    // it, and stop and start again on the same number.
    explicit CloudOnPort(int port) : m_port(port) {}
    ~CloudOnPort() { stop(); }
    [[nodiscard]] bool start()
    {
        // Every GET gets err 0 with data "0", a reply the clock check reads as giving no time, so
        // it blocks nothing.
        m_server = std::make_unique<httplib::Server>();
        m_server->Get(".*", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(R"({"err":"0","data":"0"})", "application/json");
        });
        // Bound before the thread runs: the port answers once this returns.
        if (!m_server->bind_to_port("127.0.0.1", m_port)) {
            // On a failed bind the server is dropped, so stop() and the destructor find no server
            // and do not join a thread that never started.
            m_server.reset();
            return false;
        }
        // listen_after_bind blocks on this thread until stop() is called.
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        return true;
    }
    void stop()
    {
        // Lets stop() run again, as the destructor does after an explicit stop, without joining
        // twice.
        if (!m_server)
            return;
        // Stop comes before join, since the listening thread only returns once the server is
        // stopped.
        m_server->stop();
        m_thread.join();
        m_server.reset();
    }

private:
    int m_port;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
};

// One window sees both outages in turn: the push link through a local Mosquitto broker, the cloud
// through a loopback port where nothing listens until CloudOnPort starts there.
TEST_F(ShellWindowTest, AnOutageOfThePushLinkOrTheCloudIsNoticedAfterItsDelayAndClearedWhenBack)
{
    ktv::test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.lastError();
    deployment.mqttHost = "127.0.0.1";
    deployment.mqttPort = broker.port();
    // The port is found free but left unbound, so calls to the login server fail as unreachable
    // until the cloud is started on it.
    const int cloudPort = ktv::test::freeLoopbackPort();
    deployment.loginServer = "http://127.0.0.1:" + std::to_string(cloudPort);
    auto window = makeWindow("");
    const QString pushText = QString::fromUtf8(kPushLinkNoticeText);
    const QString cloudText = QString::fromUtf8(kCloudNoticeText);

    {
        SCOPED_TRACE("the push link");
        window->mqttService().bindMqttService("");
        // The link must be up first; stopping the broker before that would not be losing a link.
        ASSERT_TRUE(ktv::test::waitUntil([&] { return window->context().mqtt.Online(); }, 20s));
        broker.stop();
        // The service notices the link is gone before the strip does: the notice stays empty for
        // its delay and only then shows the push-link text.
        ASSERT_TRUE(ktv::test::waitUntil([&] { return window->mqttService().mqttOffline(); }, 30s));
        EXPECT_TRUE(window->staffNoticeText().isEmpty()) << "a link away for less than the delay is no news";
        ASSERT_TRUE(ktv::test::waitUntil([&] { return !window->staffNoticeText().isEmpty(); }, 20s));
        EXPECT_EQ(window->staffNoticeText(), pushText);
        EXPECT_FALSE(window->staffNoticeStrip()->isHidden());
        // What the staff read on the strip.
        const auto picture = folder / "notice.png";
        // Twice the size: the reader wants more pixels per character than a
        // screen gives a one-line strip.
        const QImage strip = window->staffNoticeStrip()->grab().toImage();
        // Scaled up with smooth filtering and saved as PNG for the text reader.
        ASSERT_TRUE(strip.scaled(strip.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .save(QString::fromStdString(picture.string())));
        const std::string seen = ktv::test::readPictureText(picture);
        EXPECT_NE(seen.find("推送连接已断开"), std::string::npos) << seen;
        // The broker comes back on the same port, and the notice must clear on its own within 60
        // s.
        ASSERT_TRUE(broker.start()) << broker.lastError();
        EXPECT_TRUE(ktv::test::waitUntil([&] { return window->staffNoticeText().isEmpty(); }, 60s))
            << window->staffNoticeText().toStdString();
        EXPECT_TRUE(window->staffNoticeStrip()->isHidden());
    }
    {
        SCOPED_TRACE("the cloud");
        // A call of the window's client that reaches nothing: nobody
        // listens on the cloud's port yet.
        const HttpCallResult call = window->context().api.postWebPageResult(sysset.URL + "/ping", {"{}"});
        EXPECT_TRUE(call.unreachable) << call.body;
        // 200 ms is inside the delay, so the notice must still be empty.
        ktv::test::spin(200ms);
        EXPECT_TRUE(window->staffNoticeText().isEmpty()) << "not before the delay";
        ASSERT_TRUE(ktv::test::waitUntil([&] { return !window->staffNoticeText().isEmpty(); }, 20s));
        EXPECT_EQ(window->staffNoticeText(), cloudText);
        // A call outside the cloud (a LAN peer) that reaches nothing changes
        // nothing.
        (void)window->context().api.PostWebPage(
            "http://127.0.0.1:" + std::to_string(ktv::test::freeLoopbackPort()) + "/relay", {"{}"});
        // The cloud is back: the window finds out by itself.
        CloudOnPort cloud(cloudPort);
        // Nothing calls the cloud after this, so the notice clearing shows the window checks for
        // the cloud by itself.
        ASSERT_TRUE(cloud.start());
        EXPECT_TRUE(ktv::test::waitUntil([&] { return window->staffNoticeText().isEmpty(); }, 30s))
            << window->staffNoticeText().toStdString();
        EXPECT_TRUE(window->staffNoticeStrip()->isHidden());
    }
}

} // namespace
