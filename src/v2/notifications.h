#pragma once
// What the user is told with the page closed: one watch of the shared state
// that turns its changes into system notifications (platform::
// showNotification). Its kinds: protection lost or traffic blocked; the
// connection restored (connected again after a loss, or an automatic move
// within the same country); moved to another country by the health watch;
// a sign-in the service ended; the plan ending (three days before its
// "expires", and at 90 % of its data, each once per plan period); an update
// downloaded and waiting. Each goes out as soon as the watch sees its change,
// at most one of a kind per timings().notificationGap (a later one of that
// kind waits for the gap's end; the newest waiting one is sent). With the
// setting off nothing is sent; a failure to show one is logged once (until
// one is shown again) and changes nothing else.
#include <cstdint>
#include <string>

namespace quorrel {

// "notifications.txt" in the data folder: "0" turns them off; anything
// else, or no readable file, leaves them on.
std::string notificationsFilePath();
// The setting as stored now. Reads the file only when it changed; not under
// `mu`.
bool notificationsOn();

// Runs the watch until stopNotifications; blocks for the agent's life, so
// start-up runs it as its own task. Sleeps until the shared state changes,
// a held notification's gap ends or a plan's warning falls due. Takes `mu`
// only to read; shows notifications without it.
void runNotifications();
// Makes runNotifications return soon (a notification being shown is shown
// first). Never blocks.
void stopNotifications();
// How many rounds (a look at the state and the sends it led to) the watch
// has finished: for tests that must know a change was looked at. Never
// blocks.
uint64_t notificationRounds();

}  // namespace quorrel
