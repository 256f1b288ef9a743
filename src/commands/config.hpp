// The application's fixed configuration.
#pragma once

namespace tw::app {

// Being inline, each constant is one object shared by all the sources that include it.
inline constexpr const char* kProductName = "tarnwick-node";
inline constexpr const char* kVersion = "0.19.2";
inline constexpr const char* kIdentifier = "ruz.izazover.evov";
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kWindowTitle = "tarnwick — личный узел";
// The opening size must not be below the minimum that follows: 1200 by 780 against 920 by 620.
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 780;
inline constexpr int kWindowMinWidth = 920;
inline constexpr int kWindowMinHeight = 620;
inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kStartFailure = "не удалось запустить tarnwick Node";
inline constexpr int kStartFailureStatus = 101;

}  // namespace tw::app
