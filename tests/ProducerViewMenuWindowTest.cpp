// Menus in real windows: closing one editor closes its own open menu and leaves another
// editor's menu open. Runs with the real-window test under an X server.
#include "ui/ProducerView.h"

#include <gtest/gtest.h>

#include <cstdlib>

void internWindowManagerAtoms();

namespace
{

using namespace qw;

void pumpFor (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

/** The showing menu windows drawn with the look of this view. */
int openMenusOf (ProducerView& view)
{
    int n = 0;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent (i); c->getName() == "menu" && c->isShowing()
                                                 && &c->getLookAndFeel() == &view.getLookAndFeel())
            ++n;
    return n;
}

int showingMenus()
{
    int n = 0;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent (i); c->getName() == "menu" && c->isShowing())
            ++n;
    return n;
}

TEST (ProducerViewWindow, ClosingAnEditorClosesOnlyItsOwnMenus)
{
    if (std::getenv ("QW_X11_TEST") == nullptr || std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X server (tools/test.sh runs the window tests under xvfb-run)";
    internWindowManagerAtoms();

    ProducerStatus snapshot;
    snapshot.version = "0.2.15";
    snapshot.sessionCode = "K7QM4WXR";
    std::vector<juce::String> calls;
    auto first = std::make_unique<ProducerView> ([&] { return snapshot; }, [] { return 0.0f; });
    ProducerView second ([&] { return snapshot; }, [] { return 0.0f; });
    first->onSignOut = [&] { calls.push_back ("first signOut"); };
    second.onGetHours = [&] { calls.push_back ("second getHours"); };
    int x = 20;
    for (auto* v : { first.get(), &second })
    {
        v->setTopLeftPosition (x, 20);
        x += 400;
        v->addToDesktop (0);
        v->setVisible (true);
    }
    pumpFor (400);

    // The second editor's menu stays open while the first editor closes.
    second.toFront (true);
    pumpFor (200);
    second.showBeatQualityMenu();
    pumpFor (300);
    ASSERT_EQ (openMenusOf (second), 1) << showingMenus();
    first.reset();
    pumpFor (300);
    EXPECT_EQ (openMenusOf (second), 1) << "another editor's menu stays open";

    // An editor closing with its own menu open takes the menu with it, choosing nothing.
    auto third = std::make_unique<ProducerView> ([&] { return snapshot; }, [] { return 0.0f; });
    third->onSignOut = [&] { calls.push_back ("third signOut"); };
    third->setTopLeftPosition (20, 20);
    third->addToDesktop (0);
    third->setVisible (true);
    third->toFront (true);
    pumpFor (300);
    third->showAccountMenu();
    pumpFor (300);
    ASSERT_EQ (openMenusOf (*third), 1) << showingMenus();
    // At once, not at the menu's next check: nothing may draw with the look that went with it.
    third.reset();
    EXPECT_EQ (showingMenus(), 1) << "only the second editor's menu is left";
    pumpFor (300);
    EXPECT_EQ (openMenusOf (second), 1);
    EXPECT_TRUE (calls.empty());

    second.removeFromDesktop();
}

TEST (ProducerViewWindow, CrossesOfAPanelThatWentOpenNothing)
{
    if (std::getenv ("QW_X11_TEST") == nullptr || std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X server (tools/test.sh runs the window tests under xvfb-run)";
    internWindowManagerAtoms();

    ProducerStatus snapshot;
    snapshot.version = "0.2.15";
    snapshot.sessionCode = "K7QM4WXR";
    ArtistEntry a;
    a.id = 12;
    a.name = "Bo";
    snapshot.artists = { a };
    ProducerStatus::LinkSummary link;
    link.id = 5;
    link.code = "QRST2345";
    snapshot.links = { link };
    ProducerView view ([&] { return snapshot; }, [] { return 0.0f; });
    view.setTopLeftPosition (20, 20);
    view.addToDesktop (0);
    view.setVisible (true);
    view.toFront (true);
    pumpFor (400);
    ASSERT_EQ (view.artistHitAreas.size(), 1u);
    ASSERT_EQ (view.linkHitAreas.size(), 2u);
    const auto cross = view.artistHitAreas[0].area.getCentre();
    const auto close = view.linkHitAreas[1].area.getCentre();

    const auto release = [&] (juce::Point<int> p) {
        auto* source = juce::Desktop::getInstance().getMouseSource (0);
        ASSERT_NE (source, nullptr);
        const juce::MouseEvent e (*source, p.toFloat(), {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &view, &view, juce::Time(),
                                  p.toFloat(), juce::Time(), 1, false);
        view.mouseUp (e);
    };
    // Signed out: the next refresh hides both panels; the clicks come before the next paint.
    snapshot.accountState = 0;
    view.refresh();
    release (cross);
    release (close);
    pumpFor (300);
    EXPECT_EQ (openMenusOf (view), 0);

    // A positive control: with the panels back, the same cross opens its popup.
    snapshot.accountState = 2;
    view.refresh();
    pumpFor (300);
    release (view.artistHitAreas.at (0).area.getCentre());
    pumpFor (300);
    ASSERT_EQ (openMenusOf (view), 1);

    // Kept with the other screenshots of the editor.
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent (i); c->getName() == "menu" && c->isShowing())
        {
            const auto dir = std::getenv ("QW_SCREENSHOT_DIR") != nullptr ? juce::File (std::getenv ("QW_SCREENSHOT_DIR"))
                                                                          : juce::File (QW_SCREENSHOT_DIR);
            dir.createDirectory();
            auto file = dir.getChildFile ("window-remove-artist-menu.png");
            file.deleteFile();
            juce::FileOutputStream out (file);
            juce::PNGImageFormat png;
            EXPECT_TRUE (out.openedOk() && png.writeImageToStream (c->createComponentSnapshot (c->getLocalBounds()), out));
        }
}

} // namespace
