/*
 * Exercises a model on its own, with no window or event loop: a phase, a row of 32 levels and a
 * start time, whose setters and push() report to observers as a Change value. Observers stay
 * registered for as long as the Observation returned by observe() lives, so each test keeps that
 * handle in a variable.
 */
#include "tamberlo/core/HUDModel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tamberlo {
namespace {

using namespace std::chrono_literals;

TEST(HUDModelTest, StartsHiddenWithThirtyTwoZeroLevelsAndItsConstructionTime) {
    const HUDModel::TimePoint now = HUDModel::TimePoint{} + 1234s;
    HUDModel model(now);
    EXPECT_EQ(model.phase(), HUDModel::Phase{HUDModel::Hidden{}});
    EXPECT_EQ(model.levels(), std::vector<float>(32, 0.0F));
    EXPECT_EQ(model.started(), now);
}

TEST(HUDModelTest, PushKeepsTheNewestThirtyTwoLevelsOldestFirst) {
    HUDModel model;
    model.push(0.5F);
    std::vector<float> expected(31, 0.0F);
    expected.push_back(0.5F);
    EXPECT_EQ(model.levels(), expected);

    // Thirty-two pushes replace the whole row, including the 0.5 from before, so index 0 ends at
    // 0.00 and index 31 at 0.31.
    for (int i = 0; i < 32; ++i) {
        model.push(float(i) / 100.0F);
    }
    ASSERT_EQ(model.levels().size(), 32U);
    for (int i = 0; i < 32; ++i) {
        EXPECT_FLOAT_EQ(model.levels()[std::size_t(i)], float(i) / 100.0F);
    }
}

TEST(HUDModelTest, PhasesCompareByCaseAndPayload) {
    using P = HUDModel::Phase;
    EXPECT_NE(P{HUDModel::Listening{false}}, P{HUDModel::Listening{true}});
    EXPECT_EQ(P{HUDModel::Done{"a"}}, P{HUDModel::Done{"a"}});
    EXPECT_NE(P{HUDModel::Done{"a"}}, P{HUDModel::Problem{"a"}});
    EXPECT_NE(P{HUDModel::Done{"a"}}, P{HUDModel::Done{"b"}});
    // The cases keep their fixed order.
    EXPECT_EQ(P{HUDModel::Listening{}}.index(), 0U);
    EXPECT_EQ(P{HUDModel::Writing{}}.index(), 5U);
}

TEST(HUDModelTest, EveryAssignmentNotifies) {
    HUDModel model;
    std::vector<HUDModel::Change> changes;
    const auto observation = model.observe([&](HUDModel::Change change) { changes.push_back(change); });
    // The model already starts as Hidden, so this assigns an equal value and must still be
    // reported.
    model.setPhase(HUDModel::Hidden{});
    model.setPhase(HUDModel::Writing{});
    model.push(0.1F);
    model.setLevels(std::vector<float>(32, 0.0F));
    model.setStarted(HUDModel::TimePoint{});
    using C = HUDModel::Change;
    EXPECT_EQ(changes, (std::vector<C>{C::phase, C::phase, C::levels, C::levels, C::started}));
}

TEST(HUDModelTest, AnObservationEndsWhenDestroyedAndMayOutliveTheModel) {
    // The optional lets the test destroy the model on demand while `staying` is still alive.
    std::optional<HUDModel> model(std::in_place);
    int first = 0;
    int second = 0;
    std::optional<HUDModel::Observation> ending = model->observe([&](HUDModel::Change) { ++first; });
    const auto staying = model->observe([&](HUDModel::Change) { ++second; });
    model->push(0.5F);
    EXPECT_TRUE(ending->isActive());
    ending.reset();
    model->push(0.5F);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);

    model.reset();
    EXPECT_FALSE(staying.isActive());
    EXPECT_FALSE(HUDModel::Observation().isActive());
}

TEST(HUDModelTest, AnObserverMayEndAnotherObservationWhileNotified) {
    HUDModel model;
    int later = 0;
    std::optional<HUDModel::Observation> second;
    const auto first = model.observe([&](HUDModel::Change) { second.reset(); });
    second = model.observe([&](HUDModel::Change) { ++later; });
    model.setPhase(HUDModel::Writing{});
    // Zero needs two things: observers run in the order they registered, and one that ends during
    // a round is skipped in that same round.
    EXPECT_EQ(later, 0);
}

}  // namespace
}  // namespace tamberlo
