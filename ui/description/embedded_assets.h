#pragma once
// The generated asset tables: the built web front end, and a small fixture front end for tests.
#include "ui/description/asset_table.h"

namespace ui::description {

const AssetTable& web_assets();      // library corvane_web_assets
const AssetTable& fixture_assets();  // library corvane_fixture_assets

}  // namespace ui::description
