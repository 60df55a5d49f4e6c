// Graph algorithms of the hang analysis, as pure functions over index graphs: node i's edges are
// the nodes it waits on. They know nothing of ranks or MPI; wait_for maps ranks to indices.
#pragma once

#include <cstddef>
#include <vector>

namespace wait_graph {

// edges[i]: the nodes that node i has an edge to.
using Graph = std::vector<std::vector<std::size_t>>;

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// The strongly connected components, each one as its nodes in the order they left the search's
// stack; components in the order they were completed (Tarjan's algorithm without recursion, so
// that a graph of thousands of nodes does not go deep).
std::vector<std::vector<std::size_t>> components(const Graph& edges);

// Whether a component holds a cycle: two nodes or more, or one node with an edge to itself.
bool is_cycle(const Graph& edges, const std::vector<std::size_t>& component);

// The shortest way from `start` back to itself through nodes of its own component
// (component_of[n] names the component of n), as the nodes from `start` on; just `start` when
// there is none. It looks at that component only, and `parent` (every entry NONE, one per node)
// is scratch that it leaves as it found it, so that many small cycles cost no more than one
// large one.
std::vector<std::size_t> shortest_cycle(const Graph& edges, std::size_t start,
                                        const std::vector<std::size_t>& component_of,
                                        std::vector<std::size_t>& parent);

// The nodes outside `targets` that reach one of them through their edges, in the order a
// breadth-first search back from the targets finds them.
std::vector<std::size_t> reaching(const Graph& edges, const std::vector<bool>& targets);

}  // namespace wait_graph
