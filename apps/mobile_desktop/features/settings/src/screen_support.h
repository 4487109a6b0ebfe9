#pragma once

#include <QObject>
#include <QString>
#include <exception>

namespace crvn::ui {

class AppContext;

// The words of a caught failure for the settings screens: an engine error's
// own message (without the kind), else what(). Named apart from the shared
// failureText, which the session and the start-up log with the kind.
QString failureWords(const std::exception_ptr& error);
// "message: error" plus a line feed and the (unavailable) stack, as the log wants.
QString failureLine(const QString& message, const std::exception_ptr& error);
// The context the root published for the QML engine that owns `object`, or
// the one a test set on it explicitly.
AppContext* contextFor(const QObject* object, QObject* explicitContext);

}  // namespace crvn::ui
