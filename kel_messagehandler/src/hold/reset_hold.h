// The controller's hold on traffic: set by the event thread while a reset
// the controller announced is waited out, read by the relay for every
// request. It sits on its own so that the event thread, which only sets it,
// needs nothing else of the relay.
#pragma once

#include <atomic>

extern std::atomic<int> bKelResetInProgress;
