#pragma once
// The shared state that program start creates once and every command may take: the
// unlocked-vault session slot. Commands receive it from the dispatcher, never from the page.
//
// Thread-safety: the members are shared handles with their own locks.

#include "core/session/session.h"

namespace kitewharf::app {

struct AppState {
  session::SessionSlot session;  // command parameter key `state`
};

}  // namespace kitewharf::app
