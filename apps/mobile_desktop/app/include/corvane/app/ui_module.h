#pragma once

#include <QUrl>

class QQmlEngine;

namespace corvane::app {

// Makes the UI's QML modules known to an engine; the host, the gallery and
// the tests all start here.
void prepareEngine(QQmlEngine& engine);

// The window the host loads; give it the initial properties windowControls,
// engineApi, appSettings, routeTracker and engineAvailable.
QUrl rootUrl();

}  // namespace corvane::app
