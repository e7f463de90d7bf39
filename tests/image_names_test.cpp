// The image name rule of -rename.
#include "naming/image_names.h"

#include <gtest/gtest.h>

namespace {

TEST(DisambiguateImageName, FollowsTheRuleTable)
{
    const struct {
        const char* stored;
        const char* written;
    } cases[] = {
        {"bg01.edt", "bg01_edt.edt"},
        {"BG01.EDT", "BG01_EDT.EDT"},
        {"pic.Ed8", "pic_Ed8.Ed8"},
        {"face.sal", "face_sal.sal"},
        {"face.SaL", "face_SaL.SaL"},
        {"a.b.edt", "a.b_edt.edt"},          // only the last dot counts
        {".edt", "_edt.edt"},                // the base may be empty
        {"sub/s.edt", "sub/s_edt.edt"},      // a directory part is kept
        {"d.v/name", "d.v/name"},            // a dot in a directory is no extension
        {"d.edt/name", "d.edt/name"},
        {"map.edt.bak", "map.edt.bak"},
        {"x.edt2", "x.edt2"},
        {"x.ed", "x.ed"},
        {"x.bmp", "x.bmp"},
        {"ends.", "ends."},
        {"nodot", "nodot"},
        {"", ""},
        {"x.\xc5\x84" "dt", "x.\xc5\x84" "dt"}, // bytes above 127 never match a letter
    };
    for (const auto& c : cases)
        EXPECT_EQ(pakrend::naming::disambiguate_image_name(c.stored), c.written) << c.stored;
}

} // namespace
