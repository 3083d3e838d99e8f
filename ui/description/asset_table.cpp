/*
 * Finds assets and page hashes by binary search, so both spans must be sorted by key in byte
 * order. A hit points into the table's own storage; a miss, including an empty table, gives
 * nullptr.
 */
#include "ui/description/asset_table.h"

#include <algorithm>

namespace ui::description {

const Asset* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(assets.begin(), assets.end(), key,
                             [](const Asset& a, std::string_view k) { return a.key < k; });
  return it != assets.end() && it->key == key ? &*it : nullptr;
}

const PageHashes* AssetTable::page_hashes(std::string_view page) const {
  auto it = std::lower_bound(pages.begin(), pages.end(), page,
                             [](const PageHashes& p, std::string_view k) { return p.page < k; });
  return it != pages.end() && it->page == page ? &*it : nullptr;
}

}  // namespace ui::description
