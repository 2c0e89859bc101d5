#pragma once

#include "core/ProducerStatus.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace qw
{

class ProducerView;

/** The view's popup menus, each built fresh from a status snapshot and shown apart from being
    built, so that what a menu holds can be read without opening it. Every choice reaches the view
    only through a safe pointer and the values copied when the menu was built: a pick made after
    the view went away does nothing. Message thread only. */
namespace menus
{

using ViewPointer = juce::Component::SafePointer<ProducerView>;

/** A menu and the function that receives its result (0 when dismissed). Menus whose items carry
    their own actions have a result function that does nothing. */
struct Built
{
    juce::PopupMenu menu;
    std::function<void (int)> onResult;
};

/** The beat qualities offered, in menu order; 0 is lossless. */
inline constexpr int beatQualities[] = { 0, 256, 128, 64 };

Built accountMenu (const ProducerStatus&, ViewPointer);
Built beatQualityMenu (const ProducerStatus&, ViewPointer);
Built talkMicMenu (const ProducerStatus&, ViewPointer);
Built moreArtistsMenu (const ProducerStatus&, ViewPointer);
Built endSessionMenu (const ProducerStatus&, const juce::String& buttonText, ViewPointer);
Built removeArtistMenu (int artistId, const juce::String& name, ViewPointer);
Built closeLinkMenu (int linkId, ViewPointer);

/** The account menu's result: 1 plans and hours, 2 sign out, 3 the name box; others nothing. */
void handleAccountMenu (ViewPointer, int result);

juce::String beatQualityText (int kbps);
juce::String endSessionHeader (const ProducerStatus&);

/** Options for a menu opened from a control of the view: attached to that control, dismissed
    when the view goes. */
juce::PopupMenu::Options optionsAt (ProducerView&, juce::Component& target);
/** Options for a menu opened at an area of the view given in screen coordinates. */
juce::PopupMenu::Options optionsAt (ProducerView&, juce::Rectangle<int> screenArea);

/** Closes the open menus drawn with this look (those of one view), and no others, delivering 0. */
void dismissMenusDrawnWith (juce::LookAndFeel&);

} // namespace menus
} // namespace qw
