#include "input/layout.hpp"

#include <gtest/gtest.h>

#include "input/test_support.hpp"

namespace cv::input {
namespace {
using namespace test;

TEST(Layout, Units) {
  struct Case {
    std::uint32_t px, dpi;
    double units;
  };
  for (const auto& c : {Case{2560, 144, 2560.0 * 96 / 144}, Case{1440, 144, 960}, Case{2560, 30, 5120},
                        Case{1440, 0, 2880}, Case{1920, 96, 1920}, Case{1920, 48, 3840}})
    EXPECT_DOUBLE_EQ(to_units(c.px, c.dpi), c.units) << c.px << "@" << c.dpi;
}

TEST(Layout, OnlyPlacedScreensInDeviceOrder) {
  auto upper = device_id_text(kLaptop);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto l = layout_in_dips({{kPc, {screen(0, 0, 0, 1920, 1080), screen(1, 1920, 0, 2560, 1440, 144)}},
                                 {kLaptop, {screen(0, 0, 0, 1920, 1200)}}},
                                {place(kPc, 1, 1920, 0), place(kPc, 0, 0, 0), {upper, 0, 3840, 0}}, 9);
  ASSERT_EQ(l.screens.size(), 2u);  // the uppercase id matches nothing
  EXPECT_EQ(l.revision, 9u);
  EXPECT_EQ(l.screens[0].screen_id, 0u);
  EXPECT_EQ(l.screens[1].screen_id, 1u);
  EXPECT_DOUBLE_EQ(l.screens[1].w, 2560.0 * 96 / 144);
  EXPECT_EQ(l.screens[1].px_w, 2560u);
  EXPECT_EQ(placements_to_dto(l), (std::vector<config::PlacementConfig>{place(kPc, 0, 0, 0), place(kPc, 1, 1920, 0)}));
}

// A full layout: placements of screens not present now make room, the oldest first; those of
// present screens stay, however old.
TEST(Layout, AFullLayoutMakesRoomWithTheOldestAbsentScreens) {
  const std::vector<DeviceScreens> present{{kPc, {screen(0, 0, 0, 1920, 1080)}}, {kLaptop, {screen(1, 0, 0, 1920, 1200)}}};
  std::vector<config::PlacementConfig> saved{place(kPc, 0, 0, 0), place(kLaptop, 7, 1, 0), place(kLaptop, 1, 2, 0),
                                             place(kLaptop, 8, 3, 0), place(kLaptop, 9, 4, 0)};
  // Room enough: nothing goes.
  auto copy = saved;
  EXPECT_TRUE(make_room_for_placements(copy, 1, 6, present).empty());
  EXPECT_EQ(copy, saved);
  // Two needed in a full list: the two oldest of absent screens go, in their order.
  copy = saved;
  const auto removed = make_room_for_placements(copy, 2, 5, present);
  EXPECT_EQ(removed, (std::vector<config::PlacementConfig>{place(kLaptop, 7, 1, 0), place(kLaptop, 8, 3, 0)}));
  EXPECT_EQ(copy, (std::vector<config::PlacementConfig>{place(kPc, 0, 0, 0), place(kLaptop, 1, 2, 0), place(kLaptop, 9, 4, 0)}));
  // Every placement of a present screen: nothing to take, the new screen stays unplaced.
  std::vector<config::PlacementConfig> all_present{place(kPc, 0, 0, 0), place(kLaptop, 1, 2, 0)};
  EXPECT_TRUE(make_room_for_placements(all_present, 1, 2, present).empty());
  EXPECT_EQ(all_present.size(), 2u);
}

// The placements of a device no longer paired go before a paired device's unplugged monitor,
// however much younger they are; a paired device's absent screens go after them in list order.
TEST(Layout, AFullLayoutGivesUpDevicesNoLongerPairedFirst) {
  const DeviceId gone{0x01, 0x90, 0xa6, 0xe2, 0x7b, 0x3c, 0x7d, 0xef, 0x81, 0x23, 0, 0, 0, 0, 0, 0xff};
  const DeviceId away{0x01, 0x90, 0xa6, 0xe2, 0x7b, 0x3c, 0x7d, 0xef, 0x81, 0x23, 0, 0, 0, 0, 0, 0xee};  // paired, not here
  const std::vector<DeviceScreens> present{{kPc, {screen(0, 0, 0, 1920, 1080)}}, {kLaptop, {screen(1, 0, 0, 1920, 1200)}}};
  const std::vector<std::string> paired{device_id_text(kLaptop), device_id_text(away)};
  std::vector<config::PlacementConfig> saved{place(kPc, 0, 0, 0),    place(kLaptop, 2, -2560, -300), place(away, 0, 5, 5),
                                             place(gone, 0, 1, 1),   place(gone, 1, 2, 2),            place(kLaptop, 1, 0, 0)};
  auto copy = saved;
  EXPECT_EQ(make_room_for_placements(copy, 2, 6, present, paired),
            (std::vector<config::PlacementConfig>{place(gone, 0, 1, 1), place(gone, 1, 2, 2)}));
  copy = saved;
  EXPECT_EQ(make_room_for_placements(copy, 3, 6, present, paired),
            (std::vector<config::PlacementConfig>{place(gone, 0, 1, 1), place(gone, 1, 2, 2), place(kLaptop, 2, -2560, -300)}));
  EXPECT_EQ(copy, (std::vector<config::PlacementConfig>{place(kPc, 0, 0, 0), place(away, 0, 5, 5), place(kLaptop, 1, 0, 0)}));
}

TEST(Layout, EdgeHitTest) {
  const std::vector<Screen> two{screen(0, 0, 0, 1920, 1080), screen(1, 1920, 0, 1920, 1080)};
  struct Case {
    std::int32_t x, y;
    Edge edge;
    std::uint32_t id;
    std::int32_t corner;
  };
  for (const auto& c : {Case{1919, 500, Edge::None, 0, 0}, Case{1920, 500, Edge::None, 0, 0},
                        Case{0, 500, Edge::Left, 0, 500}, Case{3839, 500, Edge::Right, 1, 500},
                        Case{0, 0, Edge::Left, 0, 0}, Case{100, 0, Edge::Top, 0, 100},
                        Case{2000, 1079, Edge::Bottom, 1, 80}, Case{5000, 5, Edge::None, 0, 0},
                        Case{1919, 0, Edge::Top, 0, 0}}) {
    const auto r = edge_hit_test(two, c.x, c.y);
    EXPECT_EQ(r.edge, c.edge) << c.x << "," << c.y;
    if (c.edge != Edge::None) {
      EXPECT_EQ(r.screen_id, c.id) << c.x << "," << c.y;
      EXPECT_EQ(r.corner, c.corner) << c.x << "," << c.y;
    }
  }
  const auto thin = edge_hit_test({screen(0, 0, 0, 100, 1)}, 50, 0);
  EXPECT_EQ(thin.edge, Edge::Top);
  const auto one_high = edge_hit_test({screen(0, 0, 0, 100, 1)}, 0, 0);
  EXPECT_EQ(one_high.edge, Edge::Left);
  EXPECT_DOUBLE_EQ(one_high.rel, 0.0);
  EXPECT_EQ(one_high.corner, 0);
}

TEST(Layout, NeighbourSearch) {
  // Source: the PC screen 1920 x 1080 at (0, 0). Partner screens 500 high on the right.
  auto make = [](std::vector<std::pair<double, double>> partner) {  // (x, y) of each partner screen
    ScreenLayout l;
    l.screens.push_back({kPc, 0, 0, 1920, 1080, 0, 1920, 1080});
    std::uint32_t id = 10;
    for (auto [x, y] : partner) l.screens.push_back({kLaptop, x, y, 800, 500, id++, 800, 500});
    return l;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> partner;
    double rel;
    std::optional<std::uint32_t> expected;
  };
  for (const auto& c : std::vector<Case>{
           {"covering wins even later", {{1920, 800}, {1920, 100}}, 0.3, 11},
           {"smaller gap wins", {{1920, 900}, {1920, -600}}, 0.5, 10},  // gaps 360 and 640
           {"equal gap goes to the earlier", {{1920, 640}, {1920, -60}}, 0.5, 10},  // gaps 100 and 100
           {"two units away qualifies", {{1922, 0}}, 0.1, 10},
           {"two and a half do not", {{1922.5, 0}}, 0.1, std::nullopt},
           {"no candidates", {}, 0.5, std::nullopt},
       }) {
    const auto n = neighbour_across_edge(make(c.partner), kPc, 0, Edge::Right, c.rel);
    EXPECT_EQ(n.has_value(), c.expected.has_value()) << c.name;
    if (n && c.expected) {
      EXPECT_EQ(n->screen_id, *c.expected) << c.name;
      EXPECT_EQ(n->entry, Edge::Left) << c.name;
      EXPECT_EQ(n->device, kLaptop) << c.name;
    }
  }
  // Beside the crossing point: entered at the nearer end.
  const auto n = neighbour_across_edge(make({{1920, 900}}), kPc, 0, Edge::Right, 0.5);
  ASSERT_TRUE(n);
  EXPECT_DOUBLE_EQ(n->rel, 0.0);
  EXPECT_FALSE(neighbour_across_edge(make({{1920, 0}}), kPc, 7, Edge::Right, 0.5));
  EXPECT_FALSE(neighbour_across_edge(make({{1920, 0}}), kPc, 0, Edge::None, 0.5));
}

TEST(Layout, EntryPoint) {
  const auto s = screen(0, 0, 0, 1920, 1080);
  EXPECT_EQ(entry_point(1.0, Edge::Left, s), (std::pair{2, 1079}));
  EXPECT_EQ(entry_point(0.5, Edge::Bottom, s), (std::pair{960, 1077}));
  EXPECT_EQ(entry_point(0.0, Edge::Right, s), (std::pair{1917, 0}));
  EXPECT_EQ(entry_point(0.25, Edge::Top, screen(0, -100, -50, 401, 10)), (std::pair{0, -48}));
}

TEST(Layout, AutoPlace) {
  const DeviceScreens pc{kPc, {screen(0, 0, 0, 1920, 1080, 96, true)}};
  const DeviceScreens laptop{kLaptop, {screen(0, 0, 0, 1920, 1200, 96), screen(1, 0, 0, 1280, 800, 96)}};
  struct Case {
    Edge side;
    std::int32_t x0, y0, x1, y1;
  };
  for (const auto& c : {Case{Edge::Right, 1920, -60, 1984, 204}, Case{Edge::Left, -1920, -60, -1216, 204},
                        Case{Edge::Top, 0, -1200, 384, -736}, Case{Edge::Bottom, 0, 1080, 384, 1144}}) {
    const auto p = auto_place(pc, laptop, c.side);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], place(kPc, 0, 0, 0));
    EXPECT_EQ(p[1], place(kLaptop, 0, c.x0, c.y0)) << static_cast<int>(c.side);
    EXPECT_EQ(p[2], place(kLaptop, 1, c.x1, c.y1)) << static_cast<int>(c.side);
  }
  // Converted local positions and a box over all local screens; centred on the primary.
  const DeviceScreens hidpi{kPc, {screen(0, 0, 0, 2880, 1620, 144, true), screen(1, 2880, 0, 1920, 1080, 96)}};
  const auto p = auto_place(hidpi, {kLaptop, {screen(0, 0, 0, 1920, 1080)}}, Edge::Right);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[1], place(kPc, 1, 2880, 0));
  EXPECT_EQ(p[2], place(kLaptop, 0, 4800, 0));
}

TEST(Layout, AutoPlaceWithoutLocalScreensProposesNothing) {
  const auto p = auto_place({kPc, {}}, {kLaptop, {screen(0, 0, 0, 1920, 1200)}}, Edge::Right);
  EXPECT_TRUE(p.empty());
  EXPECT_TRUE(missing_placements(p, {}).empty());
}

TEST(Layout, OnlyUnsavedPlacementsAreAdded) {
  const auto proposed = auto_place({kPc, {screen(0, 0, 0, 1920, 1080, 96, true)}},
                                   {kLaptop, {screen(0, 0, 0, 1920, 1080), screen(1, 0, 0, 1920, 1080)}}, Edge::Right);
  // The user moved the laptop's first screen; only its second screen is new.
  const std::vector<config::PlacementConfig> saved{place(kPc, 0, 0, 0), place(kLaptop, 0, -1920, 0)};
  EXPECT_EQ(missing_placements(proposed, saved), (std::vector<config::PlacementConfig>{place(kLaptop, 1, 1984, 64)}));
  EXPECT_TRUE(missing_placements(proposed, proposed).empty());
}

TEST(Layout, DefaultSideAndDeviceIdText) {
  EXPECT_EQ(default_side("left"), Edge::Left);
  EXPECT_EQ(default_side("top"), Edge::Top);
  EXPECT_EQ(default_side("bottom"), Edge::Bottom);
  EXPECT_EQ(default_side("Left"), Edge::Right);
  EXPECT_EQ(default_side(""), Edge::Right);
  EXPECT_EQ(device_id_text(kPc), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(parse_device_id("11111111-2222-3333-4444-555555555555"), kPc);
  EXPECT_FALSE(parse_device_id("11111111-2222-3333-4444-55555555555"));
  EXPECT_FALSE(parse_device_id("11111111x2222-3333-4444-555555555555"));
}

}  // namespace
}  // namespace cv::input
