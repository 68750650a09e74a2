// Test helper: the three colour groups that the forms' palette tables cover. The tables give each
// role two colours, one for the Active and Inactive groups and one for Disabled; `column` says
// which of the two a group takes.
#pragma once
#include <QPalette>

struct PaletteGroup {
    QPalette::ColorGroup group;
    const char* name;
    int column;
};

inline const PaletteGroup PaletteGroups[] = {
    {QPalette::Active, "Active", 0},
    {QPalette::Inactive, "Inactive", 0},
    {QPalette::Disabled, "Disabled", 1},
};
