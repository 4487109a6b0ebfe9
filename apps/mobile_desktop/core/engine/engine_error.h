#pragma once

#include <QException>
#include <QString>

namespace crvn::ui {

// A failure raised by an engine operation. State errors carry the engine's
// message and are shown as "Bad state: " + message; the other kinds keep
// their own text.
class EngineError : public QException {
  public:
    enum class Kind { State, Type, Format, Lookup };

    EngineError(Kind kind, QString message)
        : kind_(kind), message_(std::move(message)), utf8_(message_.toUtf8()) {}

    static EngineError state(const QString& m) { return {Kind::State, m}; }
    static EngineError type(const QString& m) { return {Kind::Type, m}; }

    Kind kind() const { return kind_; }
    const QString& message() const { return message_; }
    QString displayText() const {
        return kind_ == Kind::State ? QStringLiteral("Bad state: ") + message_ : message_;
    }

    const char* what() const noexcept override { return utf8_.constData(); }
    void raise() const override { throw *this; }
    EngineError* clone() const override { return new EngineError(*this); }

  private:
    Kind kind_;
    QString message_;
    QByteArray utf8_;
};

// The engine's code for a trust change (forget, revoke, a pairing or a vault
// merge) that its trust file could not store: nothing was changed.
inline bool isTrustStoreFailure(const QString& message) {
    return message == QLatin1String("E_TRUST_STORE");
}

}  // namespace crvn::ui
