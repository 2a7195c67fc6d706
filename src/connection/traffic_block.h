#pragma once
// Traffic held back after a loss: while "Block traffic if the connection
// drops" is on and the connection was lost without the user asking, the
// system proxy keeps pointing at the live listeners' ports and the agent
// holds those ports itself, so no other program can take them and nothing
// leaves unprotected. A web request through them gets a short 503 page; a
// SOCKS request is refused. No shared state; never under `mu`.
#include <optional>
#include <string>

namespace quorrel {

// Whether the setting is on: anything but exactly "0" (trimmed) in
// blockonloss.txt, or no readable file (on by default). Reads the file only
// when it changed.
bool blockOnLoss();
std::string blockOnLossFilePath();

// What a loss means for the user's traffic, as the log's last sentence.
const char* lossConsequence(bool blocked);

// The page an HTTP proxy request gets while traffic is blocked, whole.
std::string blockedAnswer();

// Starts holding 127.0.0.1:`socks` and :`http` (ending an earlier hold
// first). False when either port could not be taken; then nothing is held.
// Blocks briefly (binds, starts one thread).
bool holdPorts(int socks, int http);
// Lets the ports go; waits until the holder's thread ended and both ports
// are closed. Does nothing when nothing is held.
void releasePorts();
// Whether ports are held right now.
bool holdingPorts();

}  // namespace quorrel
