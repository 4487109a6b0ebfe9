#pragma once

#include <QObject>
#include <QVariant>
#include <optional>

namespace corvane::widgets {

// Calls a method without arguments of a window-controls object, whatever
// type it returns; none when the object has no such method.
std::optional<QVariant> callWindowMethod(QObject* target, const char* name);

}  // namespace corvane::widgets
