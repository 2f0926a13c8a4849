#pragma once
// The script injected into the page before its own scripts run.
namespace yolvara::app {

// Name of the script message handler that the page posts to.
inline constexpr const char* kMessageHandler = "yvNative";

// Defines window.__yvNative.call(name, argsJsonText) -> Promise of the
// result's JSON text (rejected with an Error carrying the failure's text),
// and reports left-button presses on elements marked data-yv-drag.
extern const char* const kPageScript;

}  // namespace yolvara::app
