#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QVariant>

#include "core/engine/engine_api.h"
#include "core/history/transfer_history.h"
#include "core/settings/app_settings.h"
#include "device_helpers.h"

namespace crvn::ui {
class EngineApi;
}

namespace crvn::ui::devices {

// Manual connect: host and port, a 5-second bound, then pairing.
class ManualConnectController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString connState READ connState NOTIFY changed)
  public:
    enum class State { input, connecting, failed, timeout };
    explicit ManualConnectController(QObject* parent = nullptr);
    ~ManualConnectController() override;
    void attach(EngineApi* engine) { engine_ = engine; }

    // The port, or nothing when it is not a whole number in 1..65535.
    static std::optional<int> parsePort(const QString& text);

    Q_INVOKABLE void connectTo(const QString& host, const QString& port);
    Q_INVOKABLE void backToInput();
    QString connState() const;
    State state() const { return state_; }

  Q_SIGNALS:
    void changed();
    // Replace this route with "/pairing" and this map.
    void pairingReady(const QVariantMap& args);

  private:
    QPointer<EngineApi> engine_;
    State state_ = State::input;
    int attempt_ = 0;
    std::unique_ptr<DeviceTimer> timer_;
};

// The QR connect screen, show or scan mode.
class QrConnectController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString mode MEMBER mode_ NOTIFY changed)
    Q_PROPERTY(QString payload READ payload NOTIFY changed)
    Q_PROPERTY(QString shortCode READ shortCode NOTIFY changed)
    Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY changed)
    Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY changed)
    Q_PROPERTY(bool crossNetwork READ crossNetwork NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool connecting READ connecting NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
  public:
    explicit QrConnectController(QObject* parent = nullptr);
    ~QrConnectController() override;
    void attach(EngineApi* engine) { engine_ = engine; }

    Q_INVOKABLE void start();
    Q_INVOKABLE void load(bool force = false);
    Q_INVOKABLE void toggleCrossNetwork();
    // Puts the payload on the clipboard; emits copied() once it is there.
    Q_INVOKABLE void copy();
    Q_INVOKABLE void importText(const QString& text);

    QString payload() const { return payload_; }
    QString shortCode() const { return shortCode_; }
    QString fingerprint() const { return fingerprint_; }
    int secondsLeft() const { return secondsLeft_; }
    bool crossNetwork() const { return crossNetwork_; }
    bool busy() const { return busy_; }
    bool connecting() const { return connecting_; }
    bool loading() const { return inFlight_; }
    int loadsStarted() const { return loadsStarted_; }

  Q_SIGNALS:
    void changed();
    void copied();
    void copyFailed();
    // A toast: "relay", "crossnetFailed", "invalid".
    void problem(const QString& kind);
    // Push "/pairing" with these arguments; the result closes this screen.
    void pairingReady(const QVariantMap& args);

  private:
    void runLoad(bool force);
    void applyLoaded(const QString& payload, bool force, const EngineStatus& st);
    void startTtl(qint64 secs);
    void importFailed(const QString& error, bool crossNet);

    QPointer<EngineApi> engine_;
    QString mode_ = QStringLiteral("show");
    QString payload_, shortCode_, fingerprint_ = QStringLiteral("0000");
    int secondsLeft_ = 120;
    bool crossNetwork_ = false;
    bool busy_ = false, connecting_ = false;
    // Renewals run one at a time; a request during one runs after it.
    bool inFlight_ = false;
    std::optional<bool> pending_;
    int loadsStarted_ = 0;
    std::unique_ptr<DeviceTimer> ttl_;
};

// Draws a QR code of `text` (level H) with the logo tile in its centre.
class QrCodeView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(int tile MEMBER tile_ NOTIFY textChanged)
    Q_PROPERTY(QColor dark MEMBER dark_ NOTIFY textChanged)
    Q_PROPERTY(QColor light MEMBER light_ NOTIFY textChanged)
  public:
    explicit QrCodeView(QQuickItem* parent = nullptr);
    QString text() const { return text_; }
    void setText(const QString& t);
    void paint(QPainter* painter) override;
    Q_INVOKABLE bool saveTo(const QString& path) const;

  Q_SIGNALS:
    void textChanged();

  private:
    QString text_;
    int tile_ = 48;
    QColor dark_ = Qt::black, light_ = Qt::white;
};

}  // namespace crvn::ui::devices
