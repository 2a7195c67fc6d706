#pragma once
namespace quorrel {
// A port that was free on 127.0.0.1 a moment ago, or 0.
int freePort();
// Whether a listener can be opened on 127.0.0.1:port right now.
bool portFree(int port);
}  // namespace quorrel
