// KV cell bookkeeping: the edge cases of each operation, and a long random run against a naive
// model that keeps nothing but the plain per-cell fields.

#include "vomba-kv-cells.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

TEST(kv_cells, resize_gives_empty_cells) {
    vomba_kv_cells c;
    c.resize(4);
    EXPECT_EQ(c.size(), 4u);
    EXPECT_EQ(c.get_used(), 0u);
    EXPECT_EQ(c.used_max_p1(), 0u);
    // Both bounds answer -1 when no cell holds the sequence, the same value seq_get gives for a
    // cell without sequences. Position 0 is valid, so 0 could not stand for nothing.
    EXPECT_EQ(c.seq_pos_min(0), -1);
    EXPECT_EQ(c.seq_pos_max(0), -1);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(c.is_empty(i));
        EXPECT_EQ(c.seq_get(i), -1);
    }
}

// One sequence holds the same position in two cells, so the bounds need a count of cells per
// position. A plain set of positions would lose 10 with the first removal and answer -1 while cell
// 3 still has it.
TEST(kv_cells, two_cells_at_one_position) {
    vomba_kv_cells c;
    c.resize(8);
    c.pos_set(2, 10);
    c.seq_add(2, 0);
    c.pos_set(3, 10);
    c.seq_add(3, 0);
    EXPECT_EQ(c.seq_pos_max(0), 10);
    // The result tells whether the cell became empty: sequence 0 was the last one in cell 2, so
    // its position goes as well.
    EXPECT_TRUE(c.seq_rm(2, 0));
    EXPECT_TRUE(c.is_empty(2));
    // the other cell still holds position 10
    EXPECT_EQ(c.seq_pos_min(0), 10);
    EXPECT_EQ(c.seq_pos_max(0), 10);
    EXPECT_TRUE(c.seq_rm(3, 0));
    EXPECT_EQ(c.seq_pos_max(0), -1);
}

TEST(kv_cells, shared_cell_keep_and_remove) {
    vomba_kv_cells c;
    c.resize(4);
    c.pos_set(1, 7);
    c.seq_add(1, 0);
    c.seq_add(1, 1);
    EXPECT_EQ(c.seq_count(1), 2u);
    EXPECT_EQ(c.seq_get(1), 0);
    // Sequence 1 still holds the cell, so the answer is false and position 7 stays. Only the
    // bounds of sequence 0 fall back to -1.
    EXPECT_FALSE(c.seq_rm(1, 0));
    EXPECT_EQ(c.pos_get(1), 7);
    EXPECT_EQ(c.seq_pos_max(0), -1);
    c.seq_add(1, 0);
    // Keeping a sequence that is in the cell drops the others from it and from their bounds. The
    // cell stays in use, hence false.
    EXPECT_FALSE(c.seq_keep(1, 1));
    EXPECT_TRUE(c.seq_has(1, 1));
    EXPECT_FALSE(c.seq_has(1, 0));
    EXPECT_EQ(c.seq_pos_max(0), -1);
    EXPECT_EQ(c.seq_pos_max(1), 7);
    // Sequence 2 is not in the cell, so nothing is left to keep: sequence 1 goes too and true
    // reports the emptied cell.
    EXPECT_TRUE(c.seq_keep(1, 2));
    EXPECT_TRUE(c.is_empty(1));
    EXPECT_EQ(c.seq_pos_max(1), -1);
    // an empty cell is left alone
    EXPECT_FALSE(c.seq_keep(1, 2));
}

TEST(kv_cells, moving_positions) {
    vomba_kv_cells c;
    c.resize(4);
    c.pos_set(0, 3);
    c.seq_add(0, 0);
    c.pos_set(1, 7);
    c.seq_add(1, 0);
    // 3 - 5 = -2 lies below zero, so the cell is freed. Its shift ends at 0, not -5, because a
    // freed cell has no data left to move.
    EXPECT_TRUE(c.pos_add(0, -5));
    EXPECT_TRUE(c.is_empty(0));
    EXPECT_EQ(c.get_shift(0), 0);
    // 7 - 5 = 2 is still valid, so the cell stays and records -5 as its shift. It is now the sole
    // holder of sequence 0, which makes the minimum 2.
    EXPECT_FALSE(c.pos_add(1, -5));
    EXPECT_EQ(c.pos_get(1), 2);
    EXPECT_EQ(c.get_shift(1), -5);
    EXPECT_TRUE(c.get_has_shift());
    EXPECT_EQ(c.seq_pos_min(0), 2);

    c.reset_shift();
    EXPECT_FALSE(c.get_has_shift());
    c.pos_set(2, 7);
    c.seq_add(2, 0);
    // Integer division gives 7 / 2 = 3, and the shift records the difference 3 - 7 = -4, so moves
    // and divisions add up in one field.
    c.pos_div(2, 2);
    EXPECT_EQ(c.pos_get(2), 3);
    EXPECT_EQ(c.get_shift(2), -4);
    EXPECT_EQ(c.seq_pos_max(0), 3);
}

TEST(kv_cells, used_max_p1_follows_the_last_cell) {
    vomba_kv_cells c;
    c.resize(8);
    c.pos_set(0, 0);
    c.seq_add(0, 0);
    c.pos_set(5, 1);
    c.seq_add(5, 0);
    // The value is one past the highest used index, not a count: two used cells, 0 and 5, give 6.
    // Once cell 5 is freed it has to fall back across the gap to cell 0 and give 1.
    EXPECT_EQ(c.used_max_p1(), 6u);
    c.rm(5);
    EXPECT_EQ(c.used_max_p1(), 1u);
}

TEST(kv_cells, sequence_id_out_of_range_changes_nothing) {
    vomba_kv_cells c;
    c.resize(2);
    c.pos_set(0, 4);
    c.seq_add(0, 1);
    // The id must be checked before anything is written: after the throw the cell still counts one
    // sequence, and the bound of sequence 1 is still 4.
    EXPECT_THROW(c.seq_add(0, 256), std::out_of_range);
    EXPECT_EQ(c.seq_count(0), 1u);
    EXPECT_EQ(c.seq_pos_max(1), 4);
    EXPECT_THROW(c.seq_has(0, 300), std::out_of_range);
}

TEST(kv_cells, copy_and_write_back) {
    vomba_kv_cells c;
    c.resize(6);
    c.pos_set(1, 4);
    c.seq_add(1, 2);
    c.pos_set(3, 9);
    c.seq_add(3, 2);
    c.seq_add(3, 5);
    // Cell 2 is empty when the copy is taken, so writing back must also be able to empty a cell
    // that was filled in the meantime.
    const std::vector<uint32_t> idxs = { 1, 2, 3 };
    vomba_kv_cells saved = c.cp(idxs);
    EXPECT_EQ(saved.size(), 3u);
    // The copy is indexed by place in idxs, not by cell number: its entries 0, 1 and 2 are the
    // cells 1, 2 and 3.
    EXPECT_EQ(saved.pos_get(0), 4);
    EXPECT_TRUE(saved.is_empty(1));
    EXPECT_EQ(saved.get_used(), 0u); // a copy carries no used set

    // Each cell is changed in another way before the write-back: cell 1 is freed, cell 2 is
    // filled, and cell 3 loses sequence 2 but keeps 5.
    c.rm(1);
    c.pos_set(2, 1);
    c.seq_add(2, 0);
    c.seq_keep(3, 5);
    // Although the copy has no used set, set has to bring the used set and the bounds of the
    // destination up to date: sequence 2 spans 4 to 9 again, and sequence 0 is gone with the
    // contents of cell 2.
    c.set(idxs, saved);
    EXPECT_EQ(c.pos_get(1), 4);
    EXPECT_TRUE(c.is_empty(2));
    EXPECT_TRUE(c.seq_has(3, 2));
    EXPECT_TRUE(c.seq_has(3, 5));
    EXPECT_EQ(c.get_used(), 2u);
    EXPECT_EQ(c.seq_pos_min(2), 4);
    EXPECT_EQ(c.seq_pos_max(2), 9);
    EXPECT_EQ(c.seq_pos_max(0), -1);
}

//
// random operations against a naive model
//

struct naive_cell {
    // -1 marks an empty cell. A cell in use has a position of 0 or more and at least one sequence.
    vomba_pos              pos   = -1;
    // Ordered, so the first element is the lowest id, which seq_get must return.
    std::set<vomba_seq_id> seqs;
    vomba_pos              shift = 0;
    vomba_kv_cell_ext      ext;
};

struct naive_cells {
    std::vector<naive_cell> cells;
    // One flag for the whole set of cells. Moving by 0 or dividing by 1 sets it too, and freeing
    // the shifted cell does not clear it.
    bool                    has_shift = false;

    void empty_cell(naive_cell & c) {
        c = naive_cell{};
    }
};

// Works out used count, highest cell and bounds from scratch at each call, so drift in the values
// the tested class maintains shows at the step that caused it.
void expect_same(const vomba_kv_cells & c, const naive_cells & n, int n_seq, int step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    uint32_t used = 0;
    uint32_t max_p1 = 0;
    // For each sequence, the positions it holds in ascending order; the first and last keys are
    // the expected bounds.
    std::vector<std::map<vomba_pos, int>> counts(n_seq);
    for (uint32_t i = 0; i < n.cells.size(); ++i) {
        const naive_cell & e = n.cells[i];
        ASSERT_EQ(c.pos_get(i), e.pos) << "cell " << i;
        ASSERT_EQ(c.is_empty(i), e.pos == -1);
        ASSERT_EQ(c.get_shift(i), e.shift) << "cell " << i;
        ASSERT_EQ(c.seq_count(i), e.seqs.size());
        ASSERT_EQ(c.seq_get(i), e.seqs.empty() ? -1 : *e.seqs.begin());
        for (int s = 0; s < n_seq; ++s) {
            ASSERT_EQ(c.seq_has(i, s), e.seqs.count(s) == 1) << "cell " << i << " seq " << s;
        }
        // The ext values are compared for cells in use only.
        if (e.pos != -1) {
            ASSERT_EQ(c.ext_get(i).x, e.ext.x);
            ASSERT_EQ(c.ext_get(i).y, e.ext.y);
            ++used;
            max_p1 = i + 1;
            for (vomba_seq_id s : e.seqs) {
                counts[s][e.pos]++;
            }
        }
    }
    ASSERT_EQ(c.get_used(), used);
    ASSERT_EQ(c.used_max_p1(), max_p1);
    ASSERT_EQ(c.get_has_shift(), n.has_shift);
    for (int s = 0; s < n_seq; ++s) {
        ASSERT_EQ(c.seq_pos_min(s), counts[s].empty() ? -1 : counts[s].begin()->first) << "seq " << s;
        ASSERT_EQ(c.seq_pos_max(s), counts[s].empty() ? -1 : counts[s].rbegin()->first) << "seq " << s;
    }
}

struct random_case {
    uint32_t     seed;
    uint32_t     n_cells;
    int          n_seq;
    // Exclusive: new positions are drawn from 0 to max_pos - 1.
    int          max_pos;
    const char * why;
};

const random_case k_random_cases[] = {
    { 1, 16, 3, 12, "few cells, positions collide often" },
    { 2, 64, 6, 200, "sparse positions, many sequences" },
    { 3, 8, 2, 4, "tiny, shifts push positions below zero" },
};

TEST(kv_cells, random_operations_match_a_naive_model) {
    for (const random_case & rc : k_random_cases) {
        SCOPED_TRACE(rc.why);
        std::mt19937 rng(rc.seed);
        // Gives 0 to n - 1, so n must be above zero. The output of mt19937 is fixed by the
        // standard, which makes a failing step repeatable from its seed.
        auto rnd = [&](int n) { return (int) (rng() % (uint32_t) n); };

        vomba_kv_cells c;
        c.resize(rc.n_cells);
        naive_cells n;
        n.cells.resize(rc.n_cells);

        for (int step = 0; step < 4000; ++step) {
            const uint32_t i = (uint32_t) rnd((int) rc.n_cells);
            naive_cell & e = n.cells[i];
            const vomba_seq_id s = rnd(rc.n_seq);
            switch (rnd(10)) {
                case 0:
                case 1: // fill an empty cell
                    if (e.pos == -1) {
                        const vomba_pos p = rnd(rc.max_pos);
                        vomba_kv_cell_ext ext;
                        ext.x = rnd(5);
                        ext.y = rnd(5);
                        c.pos_set(i, p);
                        c.ext_set(i, ext);
                        c.seq_add(i, s);
                        e.pos = p;
                        e.ext = ext;
                        e.seqs.insert(s);
                    }
                    break;
                case 2: // another sequence joins
                    if (e.pos != -1 && e.seqs.count(s) == 0) {
                        c.seq_add(i, s);
                        e.seqs.insert(s);
                    }
                    break;
                case 3: // a sequence leaves
                    if (e.pos != -1 && e.seqs.count(s) == 1) {
                        const bool emptied = c.seq_rm(i, s);
                        e.seqs.erase(s);
                        ASSERT_EQ(emptied, e.seqs.empty());
                        if (e.seqs.empty()) {
                            n.empty_cell(e);
                        }
                    }
                    break;
                case 4: // keep one sequence
                    {
                        // Called on empty cells as well, where it must return false and change
                        // nothing.
                        const bool emptied = c.seq_keep(i, s);
                        bool want = false;
                        if (e.pos != -1) {
                            if (e.seqs.count(s)) {
                                e.seqs = { s };
                            } else {
                                n.empty_cell(e);
                                want = true;
                            }
                        }
                        ASSERT_EQ(emptied, want);
                    }
                    break;
                case 5:
                    if (e.pos != -1) {
                        c.rm(i);
                        n.empty_cell(e);
                    }
                    break;
                case 6: // move
                    if (e.pos != -1) {
                        // Ranges from -6 to 2, so moves tend downwards and cells near zero get
                        // emptied: position 4 moved by -6 gives -2.
                        const vomba_pos d = rnd(9) - 6;
                        const bool emptied = c.pos_add(i, d);
                        n.has_shift = true;
                        e.pos += d;
                        e.shift += d;
                        ASSERT_EQ(emptied, e.pos < 0);
                        if (e.pos < 0) {
                            n.empty_cell(e);
                        }
                    }
                    break;
                case 7: // divide
                    if (e.pos != -1) {
                        const int d = 1 + rnd(3);
                        // The old position is needed for the shift: 11 divided by 3 gives 3, which
                        // adds -8.
                        const vomba_pos old = e.pos;
                        c.pos_div(i, d);
                        n.has_shift = true;
                        e.pos = old / d;
                        e.shift += e.pos - old;
                    }
                    break;
                case 8: // trial placement undone
                    {
                        std::vector<uint32_t> idxs;
                        for (uint32_t k = 0; k < 3; ++k) {
                            idxs.push_back((uint32_t) rnd((int) rc.n_cells));
                        }
                        // Sorting comes first because unique drops adjacent duplicates only. A
                        // cell drawn twice would otherwise be listed, and filled, twice.
                        std::sort(idxs.begin(), idxs.end());
                        idxs.erase(std::unique(idxs.begin(), idxs.end()), idxs.end());
                        // the full copy and the light save must undo alike
                        const bool light = rnd(2) == 0;
                        vomba_kv_cells saved = light ? vomba_kv_cells() : c.cp(idxs);
                        vomba_kv_cells::saved kept = light ? c.save(idxs) : vomba_kv_cells::saved();
                        // The model is left alone here, since the write-back must restore
                        // positions, sequences and ext values as if the trial had not happened.
                        for (uint32_t k : idxs) {
                            if (!c.is_empty(k)) {
                                c.rm(k);
                            }
                            c.pos_set(k, rnd(rc.max_pos));
                            c.seq_add(k, s);
                        }
                        if (light) {
                            c.restore(idxs, kept);
                        } else {
                            c.set(idxs, saved);
                        }
                        // write-back keeps shifts as they were, except that removal cleared them
                        for (uint32_t k : idxs) {
                            n.cells[k].shift = 0;
                        }
                    }
                    break;
                case 9:
                    // Roughly one step in 200 gets here, which lets shifts pile up over many moves
                    // in between.
                    if (rnd(20) == 0) {
                        c.reset_shift();
                        n.has_shift = false;
                        for (auto & x : n.cells) {
                            x.shift = 0;
                        }
                    }
                    break;
            }
            expect_same(c, n, rc.n_seq, step);
            // An ASSERT inside expect_same leaves that function only, so the run has to be stopped
            // here.
            if (testing::Test::HasFatalFailure()) {
                return;
            }
        }

        c.reset();
        for (auto & x : n.cells) {
            n.empty_cell(x);
        }
        n.has_shift = false;
        expect_same(c, n, rc.n_seq, -1);
    }
}

} // namespace
