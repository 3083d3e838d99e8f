#include "ui/description/description.h"

#include <gtest/gtest.h>

#include "ui/description/embedded_assets.h"

namespace ui::description {
namespace {

TEST(Description, IdentityWindowAndPackage) {
  const auto d = build_description(fixture_assets());
  ASSERT_TRUE(d.has_value()) << d.error().text;
  EXPECT_EQ(d->identity.identifier, "com.corvane.app." CORVANE_TENANT_SETTING);
  EXPECT_EQ(d->identity.product_name, "岚帆加速器");
  EXPECT_EQ(d->identity.version.text(), "3.0.3");
  const auto package = d->package_info();
  EXPECT_EQ(package.name, "岚帆加速器");
  EXPECT_EQ(package.crate_name, "corvane-desktop");
  EXPECT_EQ(package.version.major, 3);
  EXPECT_EQ(package.version.patch, 3);
  EXPECT_EQ(package.authors, "");

  ASSERT_EQ(d->windows.size(), 1u);
  const auto* main = d->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "岚帆加速器");
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(std::tuple(main->width, main->height, main->min_width, main->min_height),
            std::tuple(1120, 740, 820, 580));
  EXPECT_TRUE(main->centered);
  EXPECT_FALSE(main->decorations);
  EXPECT_TRUE(main->resizable && main->visible && main->focused && main->drag_drop);
  EXPECT_FALSE(main->fullscreen || main->maximized || main->transparent || main->always_on_top ||
               main->secure_scheme || main->zoom_hotkeys || main->incognito);
  EXPECT_EQ(d->assets, &fixture_assets());
  EXPECT_EQ(d->permissions.size(), 2u);
  EXPECT_EQ(d->frontend.dist_dir, "../dist");
  EXPECT_EQ(d->frontend.dev_url, "http://localhost:5193/");
  EXPECT_EQ(d->frontend.bundle_icons.size(), 4u);
}

TEST(Description, PolicyHasEightDirectivesInOrder) {
  const auto policy = content_security_policy("https://api.example.test:8443");
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(*policy,
            "default-src 'self'; "
            "connect-src ipc: https://api.example.test:8443 "
            "wss://api.example.test:8443 wss:; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: data: https://api.example.test:8443; "
            "frame-src https:; object-src 'none'; base-uri 'self'; media-src 'self' blob: data:");
  const auto built = build_description(fixture_assets());
  EXPECT_EQ(built->content_security_policy, *content_security_policy(operator_origin()));
}

TEST(Description, OperatorOriginMustBeAPlainHttpsOrigin) {
  for (const char* bad : {"http://api.example.test", "https://api.example.test/path",
                          "https://", "api.example.test", "https://a.test; script-src *"}) {
    EXPECT_FALSE(content_security_policy(bad).has_value()) << bad;
  }
}

TEST(Description, UpdaterSettingsCarryTheTemplateAndKey) {
  const auto d = build_description(fixture_assets());
  const auto& updater = d->plugins.at("updater");
  EXPECT_EQ(d->plugins.size(), 1u);
  EXPECT_EQ(updater.size(), 3u);
  EXPECT_EQ(updater.at("endpoints"),
            nlohmann::json::array({operator_origin() +
                                   "/api/client/updates/{{target}}/{{arch}}/{{current_version}}"}));
  EXPECT_EQ(updater.at("requireSignedVersion"), true);
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
}

TEST(Version, ParsesOnlyThreeNumbers) {
  EXPECT_EQ(parse_version("3.0.3")->text(), "3.0.3");
  EXPECT_EQ(parse_version("10.20.30")->minor, 20);
  for (const char* bad : {"3.0", "3.0.x", "3..3", "03.0.3", "3.0.3.1", "", "-1.0.0"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ui::description
