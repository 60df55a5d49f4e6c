/*
 * Answers three questions about a graph given as successor lists over node indices: which nodes
 * reach one another, what the shortest way round from a node is, and which nodes lead to a given
 * set. The searches keep their own stack or queue instead of recursing, so a long chain cannot
 * exhaust the call stack. The functions share no state, but shortest_cycle borrows a scratch
 * vector from its caller.
 */
#include "wait_graph.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace wait_graph {

// Tarjan's algorithm. Components come out sinks first: edges 0→1, 1→0 and 1→2 give {2}, then {1,
// 0}.
std::vector<std::vector<std::size_t>> components(const Graph& edges) {
    const std::size_t n = edges.size();
    std::vector<std::size_t> order(n, NONE), low(n, 0);
    std::vector<bool> on_stack(n, false);
    std::vector<std::size_t> stack;
    std::vector<std::pair<std::size_t, std::size_t>> calls;  // node, next edge
    std::vector<std::vector<std::size_t>> out;
    std::size_t counter = 0;
    for (std::size_t root = 0; root < n; ++root) {
        if (order[root] != NONE) {
            continue;
        }
        calls.emplace_back(root, 0);
        while (!calls.empty()) {
            auto& [v, next] = calls.back();
            if (next == 0 && order[v] == NONE) {
                order[v] = low[v] = counter++;
                stack.push_back(v);
                on_stack[v] = true;
            }
            if (next < edges[v].size()) {
                // The edge is advanced first because emplace_back may reallocate `calls` and leave
                // `v` and `next` dangling; the loop then continues without touching them.
                const std::size_t w = edges[v][next++];
                if (order[w] == NONE) {
                    calls.emplace_back(w, 0);
                } else if (on_stack[w]) {
                    low[v] = std::min(low[v], order[w]);
                }
                continue;
            }
            // Copied because `v` refers into the entry that pop_back destroys.
            const std::size_t done = v;
            calls.pop_back();
            if (!calls.empty()) {
                low[calls.back().first] = std::min(low[calls.back().first], low[done]);
            }
            if (low[done] == order[done]) {
                std::vector<std::size_t> component;
                std::size_t w = NONE;
                do {
                    w = stack.back();
                    stack.pop_back();
                    on_stack[w] = false;
                    component.push_back(w);
                } while (w != done);
                out.push_back(std::move(component));
            }
        }
    }
    return out;
}

// A lone node counts only if it has an edge to itself. The component must not be empty.
bool is_cycle(const Graph& edges, const std::vector<std::size_t>& component) {
    if (component.size() >= 2) {
        return true;
    }
    const std::size_t first = component.front();
    return std::find(edges[first].begin(), edges[first].end(), first) != edges[first].end();
}

// Breadth-first inside start's component, so the first node found with an edge back to start
// closes a shortest cycle. `parent` must be all NONE on entry. Without a cycle the result is just
// {start}.
std::vector<std::size_t> shortest_cycle(const Graph& edges, std::size_t start,
                                        const std::vector<std::size_t>& component_of,
                                        std::vector<std::size_t>& parent) {
    std::vector<std::size_t> seen{start};  // what the search went through, in order
    std::vector<std::size_t> path{start};
    for (std::size_t next = 0; next < seen.size(); ++next) {
        const auto v = seen[next];
        const auto back = std::find(edges[v].begin(), edges[v].end(), start);
        if (back != edges[v].end()) {
            path.clear();
            for (std::size_t x = v; x != start; x = parent[x]) {
                path.push_back(x);
            }
            path.push_back(start);
            std::reverse(path.begin(), path.end());
            break;
        }
        for (const auto w : edges[v]) {
            if (component_of[w] == component_of[start] && parent[w] == NONE && w != start) {
                parent[w] = v;
                seen.push_back(w);
            }
        }
    }
    // Resets only the entries this search could have set, so one `parent` vector serves many calls
    // without a full clear.
    for (const auto v : seen) {
        parent[v] = NONE;
    }
    return path;
}

// Walks the edges backwards from all targets at once. The targets themselves are left out of the
// result, even where one reaches another.
std::vector<std::size_t> reaching(const Graph& edges, const std::vector<bool>& targets) {
    Graph reverse(edges.size());
    for (std::size_t from = 0; from < edges.size(); ++from) {
        for (const auto to : edges[from]) {
            reverse[to].push_back(from);
        }
    }
    std::vector<bool> held(targets);
    std::deque<std::size_t> todo;
    for (std::size_t n = 0; n < edges.size(); ++n) {
        if (targets[n]) {
            todo.push_back(n);
        }
    }
    std::vector<std::size_t> out;
    while (!todo.empty()) {
        const auto n = todo.front();
        todo.pop_front();
        for (const auto waiter : reverse[n]) {
            if (!held[waiter]) {
                // Marked when queued, so a node with several paths to the targets is listed once
                // and loops end.
                held[waiter] = true;
                out.push_back(waiter);
                todo.push_back(waiter);
            }
        }
    }
    return out;
}

}  // namespace wait_graph
