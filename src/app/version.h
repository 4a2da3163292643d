// The one place the version is written: the banner, the help screen and the Windows version
// record all take it from here. Plain macros so that the resource compiler can read this file.
#ifndef OSTRABEL_APP_VERSION_H_
#define OSTRABEL_APP_VERSION_H_

#define OSTRABEL_VERSION_TEXT "1.2a"
#define OSTRABEL_VERSION_NUMBERS 1, 2, 0, 0
#define OSTRABEL_CREDITS_TEXT "(c) 2026 the Ostrabel authors"

#endif  // OSTRABEL_APP_VERSION_H_
