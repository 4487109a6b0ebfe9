#pragma once

#include <QObject>
#include <QString>
#include <exception>

namespace crvn::ui {

class AppContext;

// "message: error" plus a line feed and the (unavailable) stack, as the log wants.
QString failureLine(const QString& message, const std::exception_ptr& error);
// The context the root published for the QML engine that owns `object`, or
// the one a test set on it explicitly.
AppContext* contextFor(const QObject* object, QObject* explicitContext);

}  // namespace crvn::ui
