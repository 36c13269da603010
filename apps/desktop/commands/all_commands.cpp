#include "apps/desktop/commands/all_commands.h"

namespace kitewharf::app {

void add_all_commands(Dispatcher& dispatcher, const CommandPlaces& places) {
  add_settings_commands(dispatcher, places.settings);
}

}  // namespace kitewharf::app
