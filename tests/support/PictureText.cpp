/*
 * Runs the tesseract OCR program on a picture file and returns the text it read as one string with
 * every whitespace character removed. If tesseract cannot be started, runs past the time limit or
 * fails, the result is a marker text that starts with "<tesseract failed:".
 */
#include "support/PictureText.h"

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace ktv::test {

std::string readPictureText(const std::filesystem::path &picture)
{
    QProcess ocr;
    ocr.start(QStringLiteral("tesseract"), {QString::fromStdString(picture.string()), QStringLiteral("stdout"),
                                            QStringLiteral("-l"), QStringLiteral("chi_sim+eng"),
                                            // One block: a window's few lines read in their
                                            // order, none left out as a picture.
                                            QStringLiteral("--psm"), QStringLiteral("6")});
    // Waits at most 60 seconds; a crash, a timeout or a nonzero exit code all give the failure
    // text, which carries QProcess's error and tesseract's stderr.
    if (!ocr.waitForFinished(60000) || ocr.exitStatus() != QProcess::NormalExit || ocr.exitCode() != 0)
        return "<tesseract failed: " + ocr.errorString().toStdString() + " "
               + QString::fromUtf8(ocr.readAllStandardError()).toStdString() + ">";
    // "\\s" matches spaces, tabs and line breaks alike, so the lines the reader broke are joined
    // as well.
    return QString::fromUtf8(ocr.readAllStandardOutput())
        .remove(QRegularExpression(QStringLiteral("\\s")))
        .toStdString();
}

} // namespace ktv::test
