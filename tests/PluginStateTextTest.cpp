/*
 * Pins the exact saved text for a project id with nothing else to store.
 */
#include "core/PluginStateText.h"

#include <gtest/gtest.h>

using qw::PluginStateText;

TEST (PluginStateText, FreshProjectIsFirstLinePLineAndNewline)
{
    const juce::String id ("0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ (PluginStateText::write (id, {}), "quenwick-links\nP" + id + "\n");
}
