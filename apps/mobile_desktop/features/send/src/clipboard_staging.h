#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

namespace crvn::ui {

class EngineSession;

// Clipboard texts are sent as files. They are written into one private
// folder of this user (0700, files 0600) and removed again: at once when
// they were never sent, after the transfer that carried them otherwise.
class ClipboardStaging : public QObject {
    Q_OBJECT
  public:
    ~ClipboardStaging() override;
    static ClipboardStaging& instance();

    // Writes the text as UTF-8 under `fileName`; answers the path. Raises
    // LocalFsError when the folder or file cannot be written.
    QString stage(const QString& fileName, const QString& text);
    // Removes staged files now.
    void discard(const QStringList& paths);
    // Keeps the files until the session shows the transfer finished.
    void releaseAfterTransfer(const QStringList& paths, EngineSession* session);

    QString folder();
    // Tests point the folder elsewhere.
    void setBaseForTests(const QString& base);

  private:
    void sweep();

    QString base_;
    QString folder_;
    QStringList inFlight_;
    QPointer<EngineSession> session_;
    bool sawActive_ = false;
};

}  // namespace crvn::ui
