#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractItemModel>
#include <QByteArray>
#include <QObject>
#include <QString>

namespace crvn::ui {

class PreviewBlocksModel;

// One local file shown inside the application. Nothing here starts the
// file by itself: the system application runs only when the user asks, and
// a file that can run (a program, a script, a launcher, an installer) asks first.
class FilePreviewController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(QString kind READ kind NOTIFY stateChanged)
    Q_PROPERTY(QString baseName READ baseName NOTIFY pathChanged)
    Q_PROPERTY(bool missing READ missing NOTIFY stateChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY stateChanged)
    Q_PROPERTY(QString text READ text NOTIFY stateChanged)
    Q_PROPERTY(bool truncated READ truncated NOTIFY stateChanged)
    // "text", "markdown" or "binary" once the text is read.
    Q_PROPERTY(QString textForm READ textForm NOTIFY stateChanged)
    // The text in blocks, laid out one by one as they scroll into view.
    Q_PROPERTY(QAbstractItemModel* blocks READ blocks CONSTANT)
    Q_PROPERTY(bool linesCut READ linesCut NOTIFY stateChanged)
    Q_PROPERTY(bool hexCut READ hexCut NOTIFY stateChanged)
    Q_PROPERTY(bool officeDocument READ officeDocument NOTIFY pathChanged)
    Q_PROPERTY(bool needsConfirmToOpen READ needsConfirmToOpen NOTIFY pathChanged)
    Q_PROPERTY(QString fileUrl READ fileUrl NOTIFY pathChanged)
  public:
    static constexpr qint64 kTextLimit = 1'048'576;

    explicit FilePreviewController(QObject* parent = nullptr);
    ~FilePreviewController() override;

    QString path() const { return path_; }
    void setPath(const QString& path);
    QString kind() const { return kind_; }
    QString baseName() const;
    bool missing() const { return missing_; }
    bool loading() const { return loading_; }
    bool failed() const { return failed_; }
    QString text() const { return text_; }
    bool truncated() const { return truncated_; }
    QString textForm() const { return textForm_; }
    QAbstractItemModel* blocks() const;
    const QStringList& blockTexts() const;
    bool linesCut() const { return linesCut_; }
    bool hexCut() const { return hexCut_; }
    bool officeDocument() const;
    bool needsConfirmToOpen() const;
    QString fileUrl() const;

    // Checks the file and starts what its kind needs (text is read off the UI thread).
    Q_INVOKABLE void load();
    // The player could not prepare the file: show it as a system file.
    Q_INVOKABLE void fallBackToSystem(const QString& what, const QString& error);
    // Opens with the system application, started off the UI thread.
    Q_INVOKABLE void openWithSystem();
    // Shows the file in the desktop's file manager.
    Q_INVOKABLE void revealInFolder();

    static QString kindForName(const QString& baseName);
    static bool isOfficeName(const QString& baseName);
    // Opening it could run a program (see fileCanRunPrograms).
    static bool isLaunchable(const QString& path);
    // UTF-8 (a byte-order mark honoured), else Latin-1. `cut` says the bytes
    // end where the reading stopped, possibly inside a character.
    static QString decodeText(const QByteArray& bytes, bool cut);
    // Markdown rendered to HTML with every image and link target dropped and
    // raw HTML kept as text, so showing it fetches and follows nothing.
    static QString markdownToSafeHtml(const QString& markdown);
    Q_INVOKABLE static QString formatDuration(qint64 ms);

  Q_SIGNALS:
    void pathChanged();
    void stateChanged();

  private:
    QString path_;
    QString kind_ = QStringLiteral("system");
    QString text_;
    bool missing_ = false;
    bool loading_ = false;
    bool failed_ = false;
    bool truncated_ = false;
    QString textForm_;
    bool linesCut_ = false;
    bool hexCut_ = false;
    PreviewBlocksModel* blocks_;
    quint64 generation_ = 0;
};

}  // namespace crvn::ui
