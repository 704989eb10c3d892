#pragma once
// The RF card reader library as this program calls it: plain C functions
// taken from the library by name. A handle is the reader's device number,
// above 0 when the reader is open; every other function returns 0 on
// success and a negative or positive error code otherwise.
//
// The reader library and the simulator in tools/rfreader-sim both follow
// these prototypes.

extern "C" {

// Open the reader on a port at a baud rate; the handle, above 0 on success.
using RfInitFn = long (*)(short port, long baud);
// Sound the buzzer for `msec` units of 10 ms.
using RfBeepFn = int (*)(long handle, unsigned short msec);
// The reader's status text, NUL-terminated, into `status` (at least 64
// bytes).
using RfGetStatusFn = int (*)(long handle, unsigned char *status);
// Load a sector key (mode 0: key A, 4: key B) as 6 bytes or as 12 hex
// characters.
using RfLoadKeyFn = int (*)(long handle, unsigned char mode, unsigned char sector, unsigned char *key);
using RfLoadKeyHexFn = int (*)(long handle, unsigned char mode, unsigned char sector, char *hexKey);
// Find a card (mode 0: idle cards, 1: all); 0 and its serial when one is
// present.
using RfCardFn = int (*)(long handle, unsigned char mode, unsigned long *serial);
// Authenticate a sector with the loaded key (mode 0: key A).
using RfAuthenticationFn = int (*)(long handle, unsigned char mode, unsigned char sector);
// Read a 16-byte block as bytes, or as 32 hex characters and a NUL (33
// bytes).
using RfReadFn = int (*)(long handle, unsigned char block, unsigned char *data);
using RfReadHexFn = int (*)(long handle, unsigned char block, char *hexData);
// Write 16 bytes to a block.
using RfWriteFn = int (*)(long handle, unsigned char block, unsigned char *data);
// Put the card to sleep; close the reader.
using RfHaltFn = int (*)(long handle);
using RfExitFn = int (*)(long handle);
}
