#pragma once

#include "core/ProducerStatus.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace qw
{

class ProducerView;

/** A name cut to at most maxChars characters, ending in an ellipsis when cut (trailing blanks of
    the kept part removed). */
juce::String shortenedName (const juce::String& name, int maxChars);

/** The title of a run of takes: "Takes", or "Takes · " and the artist's name. */
juce::String takesLabel (const juce::String& artistName);

/** The right column of the producer view: the artists panel, the takes section and the
    cloud-sessions panel, drawn from the view's last snapshot. Each paint records the remove and
    close crosses, the codes and the tooltip regions it drew into the view's lists. */
namespace panels
{

bool artistsPanelShown (const ProducerStatus&);
bool linksPanelShown (const ProducerStatus&);

/** The take row texts as drawn (before upper-casing where the row upper-cases). */
juce::String barsText (const TakeEntry&);
juce::String cutOutsTooltip (const TakeEntry&);
juce::String lastSeenText (int daysSinceLast);
juce::String linkTakesText (const ProducerStatus::LinkSummary&);

/** Returns the panel's bottom y. */
int paintArtistsPanel (juce::Graphics&, ProducerView&, int top, int left);
/** Draws the takes from `top`, never below `limit`. */
void paintTakes (juce::Graphics&, ProducerView&, int top, int left, int limit);
void paintLinksPanel (juce::Graphics&, ProducerView&, int top, int left, int bottom);

} // namespace panels
} // namespace qw
