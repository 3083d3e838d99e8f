// corvane_desktop: the desktop client. Builds the application description, opens the desktop
// shell, builds the application on it and runs the event loop until the client exits.
#include "app/program/client.h"
#include "ui/description/embedded_assets.h"

int main() { return program::run_client(ui::description::web_assets()); }
