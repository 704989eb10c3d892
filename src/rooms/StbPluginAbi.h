#pragma once
// The set-top-box plugin interface: a shared library, loaded at run time,
// that drives the venue's set-top boxes the way its maker's tools do. Two
// plain C functions are looked up by name:
//
//   int OperationRoom(const char *roomIp, int command);
//       command 0 switches song ordering on in the room, 1 switches it off.
//   int SendCaptions(const char *roomIp, int channel, int mode,
//                    const char *kind, const char *caption);
//       the terminal passes channel 99, mode 0 and kind "CAPTION".
//
// Texts are UTF-8 and NUL-terminated; the plugin must not keep the
// pointers. Both return 0 when the box took the command; any other value is
// a failure, and the plugin may describe it in a text it owns, returned by
// the optional "LastErrorText" (const char *LastErrorText(void)).
// The functions may be called from several threads at once.

extern "C" {
using StbOperationRoomFn = int (*)(const char *roomIp, int command);
using StbSendCaptionsFn = int (*)(const char *roomIp, int channel, int mode, const char *kind,
                                  const char *caption);
using StbLastErrorTextFn = const char *(*)();
}
