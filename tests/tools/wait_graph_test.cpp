/*
 * Table-driven checks of the wait graph functions: splitting a graph into strongly connected
 * components, telling which of them hold a cycle, finding the shortest way round from a node, and
 * finding the nodes that lead to a set of targets. Each table row holds a graph and the expected
 * result, and is run as a test of its own. The shortest cycle test feeds on the component split,
 * so a wrong split can fail it too.
 */
#include "wait_graph.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "support/param_names.h"

namespace {

using wait_graph::Graph;
using Nodes = std::vector<std::size_t>;

// Components with their nodes in order, in the order of their first nodes.
std::vector<Nodes> normalised(std::vector<Nodes> components) {
    // The inner sort has to come first, because the outer one compares components from their first
    // node on.
    for (auto& c : components) {
        std::sort(c.begin(), c.end());
    }
    std::sort(components.begin(), components.end());
    return components;
}

struct ComponentCase {
    const char* what;
    // Entry n lists the nodes that n waits on, so {{1}, {2}, {}} is 0 waiting on 1 and 1 on 2.
    Graph edges;
    // Compared with normalised results, so a new row must list its nodes and components in
    // ascending order.
    std::vector<Nodes> components;
    std::vector<Nodes> cycles;  // the components that hold a cycle
};

const ComponentCase COMPONENT_CASES[] = {
    {"no nodes", {}, {}, {}},
    {"one node alone", {{}}, {{0}}, {}},
    {"one node waiting on itself", {{0}}, {{0}}, {{0}}},
    {"a chain", {{1}, {2}, {}}, {{0}, {1}, {2}}, {}},
    {"a pair", {{1}, {0}}, {{0, 1}}, {{0, 1}}},
    {"a ring of four", {{1}, {2}, {3}, {0}}, {{0, 1, 2, 3}}, {{0, 1, 2, 3}}},
    {"two pairs and a node between them",
     {{1}, {0, 2}, {3}, {2}, {}},
     {{0, 1}, {2, 3}, {4}},
     {{0, 1}, {2, 3}}},
    {"a chord inside a ring", {{1, 2}, {2}, {0}}, {{0, 1, 2}}, {{0, 1, 2}}},
    {"a tail into a cycle", {{1}, {2}, {1}}, {{0}, {1, 2}}, {{1, 2}}},
};

class ComponentTable : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(ComponentTable, FindsTheStronglyConnectedComponents) {
    const auto& c = GetParam();
    const auto all = wait_graph::components(c.edges);
    EXPECT_EQ(normalised(all), c.components);
    std::vector<Nodes> cycles;
    for (const auto& component : all) {
        if (wait_graph::is_cycle(c.edges, component)) {
            cycles.push_back(component);
        }
    }
    EXPECT_EQ(normalised(cycles), c.cycles);
}

INSTANTIATE_TEST_SUITE_P(Graphs, ComponentTable, ::testing::ValuesIn(COMPONENT_CASES),
                         name_of<ComponentCase>);

struct CycleCase {
    const char* what;
    Graph edges;
    std::size_t start;
    // Begins with start and does not repeat it at the end; a start with no way back gives just
    // itself.
    Nodes path;
};

// In the chord row, 0 to 3 and back beats the full ring 0, 1, 2, 3. Of two equally short ways, the
// edge listed first wins.
const CycleCase CYCLE_CASES[] = {
    {"a node waiting on itself", {{0}}, 0, {0}},
    {"a pair", {{1}, {0}}, 1, {1, 0}},
    {"a ring of four", {{1}, {2}, {3}, {0}}, 0, {0, 1, 2, 3}},
    {"a chord makes the way shorter", {{1, 3}, {2}, {3}, {0}}, 0, {0, 3}},
    {"the first of two ways as short", {{1, 2}, {0}, {0}}, 0, {0, 1}},
    {"a node with no way back", {{1}, {}}, 0, {0}},
    {"the way stays in its component", {{1}, {2}, {0}, {1}}, 1, {1, 2, 0}},
};

class ShortestCycleTable : public ::testing::TestWithParam<CycleCase> {};

TEST_P(ShortestCycleTable, GoesTheShortestWayBack) {
    const auto& c = GetParam();
    const auto all = wait_graph::components(c.edges);
    // Turns the component lists round into a component index for each node, the form
    // shortest_cycle takes.
    std::vector<std::size_t> component_of(c.edges.size(), wait_graph::NONE);
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (const auto n : all[i]) {
            component_of[n] = i;
        }
    }
    std::vector<std::size_t> parent(c.edges.size(), wait_graph::NONE);
    EXPECT_EQ(wait_graph::shortest_cycle(c.edges, c.start, component_of, parent), c.path);
    // The scratch is left as it was found, for the next cycle.
    EXPECT_EQ(parent, std::vector<std::size_t>(c.edges.size(), wait_graph::NONE));
}

INSTANTIATE_TEST_SUITE_P(Graphs, ShortestCycleTable, ::testing::ValuesIn(CYCLE_CASES),
                         name_of<CycleCase>);

struct ReachCase {
    const char* what;
    Graph edges;
    std::vector<bool> targets;
    // Targets themselves are left out. With 2 as the target of the chain, 1 is found before 0, and
    // the result is compared unsorted, so that order counts.
    Nodes reaching;  // in the order they are found
};

const ReachCase REACH_CASES[] = {
    {"no targets", {{1}, {0}}, {false, false}, {}},
    {"a target alone", {{}}, {true}, {}},
    {"a chain into a target", {{1}, {2}, {}}, {false, false, true}, {1, 0}},
    {"a node that waits elsewhere", {{}, {0}, {}}, {true, false, false}, {1}},
    {"two waiters on one target", {{2}, {2}, {}}, {false, false, true}, {0, 1}},
    {"the targets are not counted twice", {{1}, {0}, {0}}, {true, true, false}, {2}},
};

class ReachTable : public ::testing::TestWithParam<ReachCase> {};

TEST_P(ReachTable, FindsTheNodesThatReachTheTargets) {
    const auto& c = GetParam();
    EXPECT_EQ(wait_graph::reaching(c.edges, c.targets), c.reaching);
}

INSTANTIATE_TEST_SUITE_P(Graphs, ReachTable, ::testing::ValuesIn(REACH_CASES), name_of<ReachCase>);

}  // namespace
