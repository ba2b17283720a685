// The driver and the software token as tarnctl uses them: loaded from the
// program's own folder, like a client installation, with the configuration
// file the driver reads its PIN from.
#pragma once

#include <cstddef>
#include <string>

#include "ClientLibrary.h"
#include "SoftTokenControls.h"

// Loads TarnVorel.dll from the program's folder; false with a message on stderr.
bool LoadDriver(DriverExports &driver);
// Loads the software token's exports from the program's folder; false with a message.
// With a store chosen (SetTokenStore), it also opens the token's store there.
bool LoadToken(SoftTokenControls &token);

// The software token's store for this run (tarnctl --store DIR), so that its
// keys last across runs: "default" is the per-user folder; empty (the
// default) keeps the keys in memory only.
void SetTokenStore(const std::string &strFolder);
bool TokenStoreChosen();
// The store's folder as the token opened it (the per-user folder for "default").
std::string TokenStoreFolder();

// The PIN the driver will present, into pszPin (uCapacity bytes): the
// configured one, or the software token's default written into a new
// configuration file. False with a message when there is no usable PIN.
// bQuiet: nothing on standard output (JSON mode).
bool EnsureConfiguration(char *pszPin, std::size_t uCapacity, bool bQuiet = false);
// The software token's default PIN, which tarnctl writes into a new configuration file.
constexpr const char *TARNCTL_DEFAULT_PIN = "12345678";
