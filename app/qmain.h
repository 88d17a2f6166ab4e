#pragma once

// The program's main function: identity, one-time migration, single
// instance, window, tray icon, start-up switches, event loop.
int qMain(int argc, char **argv);
