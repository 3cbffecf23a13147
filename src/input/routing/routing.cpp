#include "input/routing/routing.hpp"

#include "input/routing/places.hpp"
#include "input/routing/sides.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <tuple>

namespace corvane::input::routing {

namespace {

// Spans below one cell count as one, so no division by zero reaches a member.
constexpr double kMinSpan = 1.0;
constexpr double kMinSplitWidth = 0.125;



// True when `c` lies strictly beyond `g` towards `side`.
bool beyond(std::int32_t c, std::int32_t g, Edge side) { return forward(side) ? c > g : c < g; }

std::int32_t to_cell_coordinate(double v) {
    if (!std::isfinite(v)) return 0;
    v = std::round(v);
    constexpr double lo = std::numeric_limits<std::int32_t>::min() / 4;
    constexpr double hi = std::numeric_limits<std::int32_t>::max() / 4;
    return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

std::int32_t clamp_i32(std::int64_t v) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min() / 2;
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max() / 2;
    return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}


double span_of(double v) { return v >= kMinSpan ? v : kMinSpan; }

struct Builder {
    const std::vector<std::vector<Cell>>& cells;
    std::vector<Edgegate> gates;

    std::optional<std::int32_t> outermost(std::size_t i, Edge side) const {
        std::optional<std::int32_t> g;
        for (Cell c : cells[i]) {
            std::int32_t a = axial(c, side);
            if (!g || beyond(a, *g, side)) g = a;
        }
        return g;
    }

    // Step 1: facing displays of two nodes on one line.
    void facing() {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            for (Edge s : {Edge::Right, Edge::Bottom}) {
                std::set<std::int32_t> lines;
                for (Cell c : cells[i]) lines.insert(line_of(c, s));
                for (std::int32_t r : lines) facing_on_line(i, s, r);
            }
        }
    }

    void facing_on_line(std::size_t i, Edge s, std::int32_t r) {
        std::int32_t g = std::numeric_limits<std::int32_t>::min();
        for (Cell c : cells[i])
            if (line_of(c, s) == r) g = std::max(g, axial(c, s));
        std::optional<std::size_t> e;
        std::int64_t best = 0;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            if (k == i) continue;
            for (Cell c : cells[k]) {
                if (line_of(c, s) != r || axial(c, s) <= g) continue;
                std::int64_t d = std::int64_t{axial(c, s)} - g;
                if (!e || d < best || (d == best && k < *e)) e = k, best = d;
            }
        }
        if (!e) return;
        std::int32_t o = std::numeric_limits<std::int32_t>::max();
        for (Cell c : cells[*e])
            if (line_of(c, s) == r) o = std::min(o, axial(c, s));
        if (o <= g) return;
        std::optional<std::size_t> back;
        best = 0;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            if (k == *e) continue;
            for (Cell c : cells[k]) {
                if (line_of(c, s) != r || axial(c, s) >= o) continue;
                std::int64_t d = std::int64_t{o} - axial(c, s);
                if (!back || d < best || (d == best && k < *back)) back = k, best = d;
            }
        }
        if (back != i) return;
        gates.push_back(Edgegate{0, 1, 0, 1, Slot{i, r, s}, Slot{*e, r, opposite(s)}});
    }

    bool is_end(const Slot& slot) const {
        return std::any_of(gates.begin(), gates.end(), [&](const Edgegate& g) { return g.a == slot || g.b == slot; });
    }

    // Step 2: offset neighbours, computers that share no line.
    void offset_neighbours() {
        std::vector<std::pair<Slot, Slot>> pending;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            for (Edge s : {Edge::Left, Edge::Right, Edge::Top, Edge::Bottom}) {
                auto pairs = side_pairs(cells, i, s);
                if (pairs.empty()) continue;
                std::int32_t m = std::min_element(pairs.begin(), pairs.end(), [](auto& x, auto& y) {
                                     return x.offset < y.offset;
                                 })->offset;
                for (const SidePair& p : pairs) {
                    if (p.offset != m) continue;
                    auto q = side_pairs(cells, p.node, opposite(s));
                    if (std::any_of(q.begin(), q.end(), [&](const SidePair& x) { return x.offset < m; })) continue;
                    Slot a{i, p.cell, s};
                    Slot b{p.node, p.other_cell, opposite(s)};
                    if (is_end(a) || is_end(b)) continue;
                    bool known = std::any_of(pending.begin(), pending.end(), [&](const auto& x) {
                        return (x.first == a && x.second == b) || (x.first == b && x.second == a);
                    });
                    if (!known) pending.emplace_back(a, b);
                }
            }
        }
        auto share = [&](const Slot& x, const Slot& y) {
            std::vector<Slot> others;
            for (const auto& [p, q] : pending) {
                if (p == x) others.push_back(q);
                else if (q == x) others.push_back(p);
            }
            std::stable_sort(others.begin(), others.end(), [](const Slot& l, const Slot& r) {
                return std::tie(l.cell, l.node) < std::tie(r.cell, r.node);
            });
            auto n = static_cast<double>(std::max<std::size_t>(others.size(), 1));
            auto c = static_cast<double>(std::find(others.begin(), others.end(), y) - others.begin());
            return std::pair{c / n, (c + 1) / n};
        };
        for (const auto& [a, b] : pending) {
            auto [as, ae] = share(a, b);
            auto [bs, be] = share(b, a);
            gates.push_back(Edgegate{as, ae, bs, be, a, b});
        }
    }

    std::vector<std::size_t> roots() const {
        std::vector<std::size_t> parents(cells.size());
        for (std::size_t i = 0; i < parents.size(); ++i) parents[i] = i;
        auto find = [&](std::size_t x) {
            while (parents[x] != x) {
                parents[x] = parents[parents[x]];
                x = parents[x];
            }
            return x;
        };
        for (const Edgegate& g : gates) parents[find(g.a.node)] = find(g.b.node);
        return groups(std::move(parents));
    }

    // Whether every cell of node `n` on line `l` lies before `c` towards `side`.
    bool clear_beyond(std::size_t n, std::int32_t l, std::int32_t c, Edge side) const {
        for (Cell x : cells[n])
            if (line_of(x, side) == l && !beyond(c, axial(x, side), side)) return false;
        return true;
    }

    struct Option {
        Slot a, b;
        Claim ca, cb;
        int splits = 0;
    };

    static std::uint8_t sign_flag(std::int32_t d) { return d < 0 ? 0xFF : (d == 0 ? 0 : 1); }

    std::optional<Option> option(std::size_t i, std::size_t j, Cell a, Cell b, Edge s, bool strict) const {
        std::int32_t la = line_of(a, s), lb = line_of(b, s);
        if (strict && (!clear_beyond(i, la, axial(b, s), s) || !clear_beyond(j, lb, axial(a, s), opposite(s))))
            return std::nullopt;
        Slot sa{i, la, s}, sb{j, lb, opposite(s)};
        auto ca = claim(gates, sa, sign_flag(lb - la));
        if (!ca) return std::nullopt;
        auto cb = claim(gates, sb, sign_flag(la - lb));
        if (!cb) return std::nullopt;
        int splits = int(std::holds_alternative<SplitPiece>(*ca)) + int(std::holds_alternative<SplitPiece>(*cb));
        return Option{sa, sb, *ca, *cb, splits};
    }

    static std::pair<double, double> take(std::vector<Edgegate>& gates, const Slot& slot, const Claim& c) {
        if (const auto* f = std::get_if<FreePiece>(&c)) return {f->start, f->end};
        const auto& sp = std::get<SplitPiece>(c);
        Edgegate& g = gates[sp.edgegate];
        if (g.a == slot) g.a_start = sp.kept_start, g.a_end = sp.kept_end;
        else g.b_start = sp.kept_start, g.b_end = sp.kept_end;
        return {sp.new_start, sp.new_end};
    }

    // Step 3: bridges between groups that steps 1 and 2 left apart.
    void bridge() {
        struct Candidate {
            std::int64_t d2;
            std::size_t i, j;
            Cell a, b;
        };
        std::vector<Candidate> candidates;
        for (std::size_t i = 0; i < cells.size(); ++i)
            for (std::size_t j = i + 1; j < cells.size(); ++j)
                for (Cell a : cells[i])
                    for (Cell b : cells[j]) {
                        std::int64_t dx = std::int64_t{b.x} - a.x, dy = std::int64_t{b.y} - a.y;
                        candidates.push_back({dx * dx + dy * dy, i, j, a, b});
                    }
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& l, const Candidate& r) {
            return std::tie(l.d2, l.i, l.j, l.a, l.b) < std::tie(r.d2, r.i, r.j, r.a, r.b);
        });
        auto root = roots();
        auto several = [&] { return std::any_of(root.begin(), root.end(), [&](auto r) { return r != root[0]; }); };
        auto pass = [&](bool strict) {
            for (const Candidate& c : candidates) {
                if (root[c.i] == root[c.j]) continue;
                std::int64_t dx = std::int64_t{c.b.x} - c.a.x, dy = std::int64_t{c.b.y} - c.a.y;
                std::optional<Edge> h, v;
                if (dx != 0) h = dx > 0 ? Edge::Right : Edge::Left;
                if (dy != 0) v = dy > 0 ? Edge::Bottom : Edge::Top;
                std::array<std::optional<Edge>, 2> order =
                    std::llabs(dx) >= std::llabs(dy) ? std::array{h, v} : std::array{v, h};
                std::optional<Option> chosen;
                for (auto s : order) {
                    if (!s) continue;
                    auto o = option(c.i, c.j, c.a, c.b, *s, strict);
                    if (o && (!chosen || o->splits < chosen->splits)) chosen = o;
                }
                if (!chosen) continue;
                auto [as, ae] = take(gates, chosen->a, chosen->ca);
                auto [bs, be] = take(gates, chosen->b, chosen->cb);
                gates.push_back(Edgegate{as, ae, bs, be, chosen->a, chosen->b});
                root = roots();
                return true;
            }
            return false;
        };
        while (!cells.empty() && several()) {
            if (!pass(true) && !pass(false)) break;
        }
    }
};

}  // namespace

Edge opposite(Edge side) {
    switch (side) {
        case Edge::Left: return Edge::Right;
        case Edge::Right: return Edge::Left;
        case Edge::Top: return Edge::Bottom;
        case Edge::Bottom: return Edge::Top;
    }
    return Edge::Left;
}

std::vector<Cell> layout_display_cells(const LayoutNode& node) {
    std::vector<Cell> out;
    if (node.displays.empty()) return out;
    std::int32_t min_col = node.displays[0].offset_x, min_row = node.displays[0].offset_y;
    for (const auto& d : node.displays) {
        min_col = std::min(min_col, d.offset_x);
        min_row = std::min(min_row, d.offset_y);
    }
    const std::int64_t x = to_cell_coordinate(node.x), y = to_cell_coordinate(node.y);
    out.reserve(node.displays.size());
    for (const auto& d : node.displays)
        out.push_back(Cell{clamp_i32(x + d.offset_x - min_col), clamp_i32(y + d.offset_y - min_row)});
    return out;
}

std::vector<SidePair> side_pairs(const std::vector<std::vector<Cell>>& cells, std::size_t i, Edge s) {
    std::vector<SidePair> out;
    if (i >= cells.size() || cells[i].empty()) return out;
    const auto& mine = cells[i];
    std::int32_t G = axial(mine[0], s);
    for (Cell c : mine)
        if (beyond(axial(c, s), G, s)) G = axial(c, s);
    std::set<std::int32_t> L, B;
    for (Cell c : mine) {
        L.insert(line_of(c, s));
        if (axial(c, s) == G) B.insert(line_of(c, s));
    }
    const Edge back = opposite(s);
    for (std::size_t j = 0; j < cells.size(); ++j) {
        if (j == i || cells[j].empty()) continue;
        const auto& theirs = cells[j];
        bool apart = std::all_of(theirs.begin(), theirs.end(),
                                 [&](Cell c) { return beyond(axial(c, s), G, s) && !L.contains(line_of(c, s)); });
        if (!apart) continue;
        std::int32_t Gj = axial(theirs[0], s);
        for (Cell c : theirs)
            if (beyond(axial(c, s), Gj, back)) Gj = axial(c, s);
        std::set<std::int32_t> Bj;
        for (Cell c : theirs)
            if (axial(c, s) == Gj) Bj.insert(line_of(c, s));
        std::optional<std::tuple<std::int64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t>> best;
        for (std::int32_t b : B)
            for (std::int32_t bj : Bj) {
                std::tuple key{std::llabs(std::int64_t{b} - bj), std::min(b, bj), std::max(b, bj), b, bj};
                if (!best || key < *best) best = key;
            }
        const std::int32_t b = std::get<3>(*best), bj = std::get<4>(*best);
        const std::int64_t offset = std::get<0>(*best);
        if (offset > std::llabs(std::int64_t{Gj} - G)) continue;
        const std::int32_t lo_line = std::min(b, bj), hi_line = std::max(b, bj);
        const std::int32_t lo_ax = std::min(G, Gj), hi_ax = std::max(G, Gj);
        bool blocked = false;
        for (std::size_t k = 0; k < cells.size() && !blocked; ++k) {
            if (k == i || k == j) continue;
            for (Cell c : cells[k]) {
                std::int32_t l = line_of(c, s), a = axial(c, s);
                if ((l >= lo_line && l <= hi_line && a >= lo_ax && a <= hi_ax) || (l == bj && beyond(a, Gj, back)) ||
                    (l == b && beyond(a, G, s))) {
                    blocked = true;
                    break;
                }
            }
        }
        if (!blocked) out.push_back(SidePair{j, static_cast<std::int32_t>(offset), b, bj});
    }
    return out;
}

std::vector<std::size_t> groups(std::vector<std::size_t> parents) {
    std::vector<std::size_t> out(parents.size());
    for (std::size_t i = 0; i < parents.size(); ++i) {
        std::size_t x = i;
        while (parents[x] != x) {
            parents[x] = parents[parents[x]];
            x = parents[x];
        }
        out[i] = x;
    }
    return out;
}

std::optional<Claim> claim(const std::vector<Edgegate>& edgegates, const Slot& slot, std::uint8_t flag) {
    struct Taken {
        double start, end;
        std::size_t index;
    };
    std::vector<Taken> taken;
    for (std::size_t k = 0; k < edgegates.size(); ++k) {
        const auto& g = edgegates[k];
        if (g.a == slot) taken.push_back({g.a_start, g.a_end, k});
        if (g.b == slot) taken.push_back({g.b_start, g.b_end, k});
    }
    std::stable_sort(taken.begin(), taken.end(), [](const Taken& l, const Taken& r) { return l.start < r.start; });
    // Pieces in order along the edge; a free one carries no index. Empty
    // pieces are never made.
    struct Piece {
        double start, end;
        std::optional<std::size_t> index;
    };
    std::vector<Piece> pieces;
    double cursor = 0;
    for (const Taken& t : taken) {
        if (t.start > cursor) pieces.push_back({cursor, t.start, std::nullopt});
        pieces.push_back({t.start, t.end, t.index});
        cursor = std::max(cursor, t.end);
    }
    if (taken.empty()) pieces.push_back({0, 1, std::nullopt});
    else if (cursor < 1) pieces.push_back({cursor, 1, std::nullopt});
    const Piece& p = flag == 0xFF ? pieces.front() : pieces.back();
    if (!p.index) return Claim{FreePiece{p.start, p.end}};
    if (!(p.end - p.start >= kMinSplitWidth)) return std::nullopt;
    const double m = (p.start + p.end) / 2;
    if (flag == 0xFF) return Claim{SplitPiece{*p.index, p.start, m, m, p.end}};
    return Claim{SplitPiece{*p.index, m, p.end, p.start, m}};
}

Routes build(std::vector<LayoutNode> nodes) {
    std::vector<std::vector<Cell>> cells;
    cells.reserve(nodes.size());
    for (const auto& n : nodes) cells.push_back(layout_display_cells(n));
    Builder b{cells, {}};
    b.facing();
    b.offset_neighbours();
    b.bridge();
    return Routes{std::move(nodes), std::move(b.gates)};
}

std::shared_ptr<const Routes> routes_for(std::span<const LayoutNode> layout, std::string_view from,
                                         const Eligible& eligible) {
    thread_local std::shared_ptr<const Routes> cache;
    std::vector<const LayoutNode*> kept;
    for (const auto& n : layout)
        if (n.device_id == from || (eligible && eligible(n.device_id))) kept.push_back(&n);
    if (cache && cache->nodes.size() == kept.size() &&
        std::equal(kept.begin(), kept.end(), cache->nodes.begin(),
                   [](const LayoutNode* a, const LayoutNode& b) { return *a == b; }))
        return cache;
    std::vector<LayoutNode> nodes;
    nodes.reserve(kept.size());
    for (const auto* n : kept) nodes.push_back(*n);
    cache = std::make_shared<const Routes>(build(std::move(nodes)));
    return cache;
}

namespace {

std::pair<double, double> pos_span(const LayoutNode& n, Edge side) {
    return horizontal(side) ? std::pair{n.y, span_of(n.height)} : std::pair{n.x, span_of(n.width)};
}

std::optional<std::size_t> index_of(const Routes& routes, std::string_view id) {
    for (std::size_t i = 0; i < routes.nodes.size(); ++i)
        if (routes.nodes[i].device_id == id) return i;
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, double>> neighbor_in_layout(std::span<const LayoutNode> layout,
                                                                 std::string_view from, Edge side,
                                                                 const Eligible& eligible, double along) {
    auto routes = routes_for(layout, from, eligible);
    auto n = index_of(*routes, from);
    if (!n || routes->edgegates.empty()) return std::nullopt;
    auto [pos, span] = pos_span(routes->nodes[*n], side);
    const double p = pos + clamp_to(along, 0, 0.999999) * span;
    if (!std::isfinite(p)) return std::nullopt;
    const double fl = std::floor(p);
    if (fl < std::numeric_limits<std::int32_t>::min() || fl > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    const Slot here{*n, static_cast<std::int32_t>(fl), side};
    const double f = p - fl;
    for (const Edgegate& g : routes->edgegates) {
        const bool on_a = g.a == here;
        if (!on_a && g.b != here) continue;
        const double start = on_a ? g.a_start : g.b_start, end = on_a ? g.a_end : g.b_end;
        if (!(start <= f && f < end)) continue;
        const Slot& o = on_a ? g.b : g.a;
        const double o_start = on_a ? g.b_start : g.a_start, o_end = on_a ? g.b_end : g.a_end;
        const LayoutNode& t = routes->nodes[o.node];
        auto [pos_t, span_t] = pos_span(t, o.side);
        double entry = (o_start + (f - start) / (end - start) * (o_end - o_start) + o.cell - pos_t) / span_t;
        return std::pair{t.device_id, clamp_to(entry, 0.001, 0.999)};
    }
    return std::nullopt;
}

std::optional<Edge> clipboard_direction(std::span<const LayoutNode> layout, std::string_view from_id,
                                        std::string_view to_id) {
    auto routes = routes_for(layout, from_id, [](std::string_view) { return true; });
    auto from = index_of(*routes, from_id), to = index_of(*routes, to_id);
    if (!from || !to) return std::nullopt;
    std::vector<bool> visited(routes->nodes.size(), false);
    std::deque<std::pair<std::size_t, std::optional<Edge>>> queue{{*from, std::nullopt}};
    visited[*from] = true;
    while (!queue.empty()) {
        auto [node, first] = queue.front();
        queue.pop_front();
        for (Edge s : {Edge::Left, Edge::Right, Edge::Top, Edge::Bottom}) {
            std::vector<std::pair<std::int32_t, std::size_t>> across;
            for (const Edgegate& g : routes->edgegates) {
                if (g.a.node == node && g.a.side == s) across.emplace_back(g.a.cell, g.b.node);
                if (g.b.node == node && g.b.side == s) across.emplace_back(g.b.cell, g.a.node);
            }
            std::sort(across.begin(), across.end());
            for (auto [cell, k] : across) {
                if (k == *to) return first ? *first : s;
                if (!visited[k]) {
                    visited[k] = true;
                    queue.emplace_back(k, first ? *first : s);
                }
            }
        }
    }
    return std::nullopt;
}

std::vector<AxisSegment> display_axis_segments(std::span<const DisplayInfo> displays, int axis) {
    std::vector<AxisSegment> out;
    for (const auto& d : displays) {
        std::int32_t rank = axis == 1 ? d.offset_x : d.offset_y;
        double size = std::max<double>(axis == 1 ? d.width : d.height, 1);
        auto it = std::find_if(out.begin(), out.end(), [&](const AxisSegment& s) { return s.rank == rank; });
        if (it == out.end()) out.push_back({rank, 0, size});
        else it->size = std::max(it->size, size);
    }
    std::sort(out.begin(), out.end(), [](const auto& l, const auto& r) { return l.rank < r.rank; });
    double start = 0;
    for (auto& s : out) {
        s.start = start;
        start += s.size;
    }
    return out;
}

std::optional<ScreenBounds> display_rect_at(std::span<const DisplayInfo> displays, double x, double y) {
    if (displays.empty()) return std::nullopt;
    const auto places = display_places(displays).places;
    return place_near(places, Spot{x, y})->rect;
}

}  // namespace corvane::input::routing
