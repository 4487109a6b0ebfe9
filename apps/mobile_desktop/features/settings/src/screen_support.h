#pragma once

#include <QObject>
#include <QString>
#include <exception>

namespace crvn::ui {

class AppContext;

// The text of a caught failure: an engine error's own words, else what().
QString failureText(const std::exception_ptr& error);
// "message: error" plus a line feed and the (unavailable) stack, as the log wants.
QString failureLine(const QString& message, const std::exception_ptr& error);
// The context the root published for the QML engine that owns `object`, or
// the one a test set on it explicitly.
AppContext* contextFor(const QObject* object, QObject* explicitContext);

}  // namespace crvn::ui
