#pragma once
// Local TCP ports on 127.0.0.1. No shared state; callable from any task.
namespace quorrel {
// A port that was free on 127.0.0.1 a moment ago, or 0. Not reserved:
// anyone may take it before the caller uses it.
int freePort();
// Two distinct free ports for the live listeners (SOCKS first, then HTTP):
// the preferred pair when both are free, else two others; false when no
// two usable ports can be found.
bool listenerPorts(int preferredSocks, int preferredHttp, int& socks, int& http);
// Whether a listener can be opened on 127.0.0.1:port right now.
bool portFree(int port);
// A listening socket on 127.0.0.1:port (close-on-exec, address reuse as the
// proxy core's own listeners have it), or -1. The caller closes it.
int openLoopbackListener(int port);
}  // namespace quorrel
