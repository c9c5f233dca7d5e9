// The names table, module-file reading and the state file, against a fake
// machine: the cases here are the ones where damaged or unusual input must
// give a clear code and never a crash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "editor/names/world.h"
#include "tests/run_program.h"

namespace torve {
namespace {

class FakeMachine : public MachinePort {
public:
    std::vector<std::string> slots{"", "0", ""};
    std::vector<std::string> calls;  // "module:offset/nargs"
    std::vector<std::string> pushed;
    int contexts = 0;
    int16_t alloc_global(VarSlot& s) override {
        slots.push_back("");
        s = static_cast<VarSlot>(slots.size() - 1);
        return 0;
    }
    void release_global(VarSlot) override {}
    int16_t store_global(VarSlot s, std::string_view v) override {
        if (s >= slots.size()) return -3015;
        slots[s] = std::string(v);
        return 0;
    }
    std::string read_global(VarSlot s) override { return s < slots.size() ? slots[s] : ""; }
    int16_t push_context(NameNo) override { ++contexts; return 0; }
    void pop_context() override { --contexts; }
    int16_t push_value(std::string_view v) override { pushed.emplace_back(v); return 0; }
    int16_t setup_call(NameNo m, uint16_t off, uint16_t n, bool) override {
        calls.push_back(std::to_string(m) + ":" + std::to_string(off) + "/" + std::to_string(n));
        return 0;
    }
    void run() override {}
    bool module_in_use(NameNo) override { return false; }
    int16_t save_memory(std::vector<uint8_t>& h, std::vector<uint8_t>& b) override {
        h.assign(32, 0);
        b.clear();
        for (auto& s : slots) { b.push_back(uint8_t(s.size())); b.insert(b.end(), s.begin(), s.end()); }
        return 0;
    }
    int16_t restore_memory(const std::vector<uint8_t>&, const std::vector<uint8_t>& b) override {
        slots.clear();
        for (size_t i = 0; i < b.size();) {
            size_t n = b[i];
            if (i + 1 + n > b.size()) return -3000;
            slots.emplace_back(reinterpret_cast<const char*>(&b[i + 1]), n);
            i += 1 + n;
        }
        return 0;
    }
    int16_t run_program(const std::string&) override { return -2; }
};

void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { v[at] = uint8_t(x); v[at + 1] = uint8_t(x >> 8); }
void add16(std::vector<uint8_t>& v, uint16_t x) { v.push_back(uint8_t(x)); v.push_back(uint8_t(x >> 8)); }
void record(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& payload, uint16_t version = 2300) {
    add16(out, version);
    out.push_back(1);
    out.push_back(type);
    add16(out, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

// A module with a command "hello", a universal "counter" = 7, a defmain and
// a definit, and a key table "default-keys" binding "a" to hello.
struct ModuleBuilder {
    std::vector<uint8_t> pool{0};
    bool bad_value = false;  // counter's initial value lies beyond the pool
    uint16_t str(const std::string& s) {
        uint16_t off = static_cast<uint16_t>(pool.size());
        pool.push_back(uint8_t(s.size()));
        pool.insert(pool.end(), s.begin(), s.end());
        return off;
    }
    std::vector<uint8_t> file() {
        uint16_t rc_off = str("rc"), dot = str(".");
        (void)rc_off; (void)dot;
        uint16_t hello = str("hello"), counter = str("counter"), seven = str("7"), tab = str("default-keys");
        if (bad_value) seven = 0xFFF0;
        std::vector<uint8_t> m(28, 0);
        uint16_t main_at = 28;
        m.insert(m.end(), {0, 1, 0, 0, 3});       // defmain: return
        uint16_t init_at = static_cast<uint16_t>(m.size());
        m.insert(m.end(), {0, 0, 0, 0, 3});       // definit
        uint16_t cmd_at = static_cast<uint16_t>(m.size());
        m.insert(m.end(), {0, 0, 0, 0, 3});       // hello
        uint16_t code_size = static_cast<uint16_t>(m.size());
        m.insert(m.end(), {0, 1, '0', 1, '1'});
        while (m.size() % 4) m.push_back(0);
        uint16_t vt = static_cast<uint16_t>(m.size());
        uint16_t entries[][4] = {{0, 4, 0, 0}, {0, 4, 0, 1}, {0, 4, 0, 2},
                                 {hello, 16, 0xFFFF, cmd_at}, {counter, 4 | 0x400, seven, 0}};
        for (auto& e : entries) for (uint16_t w : e) add16(m, w);
        put16(m, 0, static_cast<uint16_t>(m.size()));
        put16(m, 2, vt);
        put16(m, 4, 4);
        put16(m, 16, main_at);
        put16(m, 18, init_at);
        put16(m, 24, code_size);
        std::vector<uint8_t> kt(1060, 0);
        kt[898] = 255;
        put16(kt, 2 * 'a', hello);
        std::vector<uint8_t> out;
        record(out, 10, pool);
        record(out, 7, m);
        std::vector<uint8_t> name(2);
        put16(name, 0, tab);
        record(out, 11, name);
        record(out, 8, kt);
        return out;
    }
};

class WorldTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, w.create_predefined()); }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string p = dir + "/" + name;
        torve_tests::write_bytes(p, bytes);
        return p;
    }
    FakeMachine fake;
    World w{&fake};
    torve_tests::TempDir tmp;
    const std::string dir = tmp.path();
};

TEST(NameTable, MatchingIgnoresCaseAndUnderscoreAndSurvivesCompaction) {
    NameTable t;
    NameNo a, b, c;
    std::string v = "value";
    ASSERT_EQ(0, t.insert("my-cmd", kNameCommand, 0, nullptr, a));
    ASSERT_EQ(0, t.insert("other", kNameProc, 0, &v, b));
    EXPECT_EQ(a, t.find("MY_CMD", kNameCommand));
    EXPECT_EQ(0, t.find("my-cmd", kNameProc));
    // Free more than the compaction threshold: the survivors keep their
    // numbers, names and values.
    for (int i = 0; i < 40; ++i) {
        NameNo n;
        ASSERT_EQ(0, t.insert(std::string(200, char('a' + i % 26)), 2048, 0, nullptr, n));
        t.remove(n);
    }
    EXPECT_LT(t.pool_used(), 1000u);
    ASSERT_EQ(0, t.insert("third", kNameUniVar, 5, nullptr, c));
    EXPECT_EQ("my-cmd", t.name(a));
    EXPECT_EQ("value", t.value(b));
    EXPECT_EQ(c, t.find("third", kNameUniVar));
    EXPECT_EQ("", t.name(0));
    EXPECT_EQ("", t.name(9999));
}

TEST_F(WorldTest, ModuleFileLinksNamesAndKeyTable) {
    NameNo m;
    ASSERT_EQ(0, w.load_module_file(write("m.ex", ModuleBuilder().file()), true, m));
    NameNo hello = w.names.find("hello", kNameCommand);
    ASSERT_NE(0, hello);
    EXPECT_EQ(m, link_module(w.names.at(hello).link));
    NameNo counter = w.names.find("counter", kNameUniVar);
    ASSERT_NE(0, counter);
    EXPECT_EQ("7", fake.slots[w.names.at(counter).link]);
    EXPECT_EQ(hello, keytab_slot(w.code_of(w.default_keys), 'a'));
    // definit with "L" is set up after defload would be, so it runs first.
    ASSERT_EQ(1u, fake.calls.size());
    EXPECT_EQ((std::vector<std::string>{"L"}), fake.pushed);
    EXPECT_EQ(-3006, w.load_module_file(dir + "/m.ex", true, m));
}

// Every damaged form of a module file gives a code, and leaves no module
// behind.
TEST_F(WorldTest, DamagedModuleFilesAreRefused) {
    std::vector<uint8_t> good = ModuleBuilder().file();
    struct Case { const char* what; size_t at; uint8_t value; int16_t code; };
    Case cases[] = {
        {"record version 2217", 0, 0xA9, -3000},
        {"second header byte", 2, 0, -3000},
        {"unknown record type", 3, 99, -3002},
        {"names pool longer than file", 5, 0xFF, -3000},
        {"variable table beyond payload", size_t(6 + good[4] + 6 + 2), 0xF0, -3000},
        {"module length field", size_t(6 + good[4] + 6 + 0), 0x01, -3000},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        bad[c.at] = c.value;
        NameNo m;
        EXPECT_EQ(c.code, w.load_module_file(write("bad.ex", bad), true, m)) << c.what;
        EXPECT_EQ(0, w.names.find("bad.ex", kNameModule)) << c.what;
    }
    // Cut short anywhere: refused. (Cut right after the module record it is
    // a whole module file without key tables.)
    size_t module_end = 6 + good[4] + 6 + size_t(good[6 + good[4] + 4] | (good[6 + good[4] + 5] << 8));
    for (size_t len = 0; len < good.size(); ++len) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + long(len));
        NameNo m;
        int16_t rc = w.load_module_file(write("cut.ex", cut), true, m);
        if (len == module_end) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(0, w.unload_module(m));
            continue;
        }
        EXPECT_TRUE(rc == -3000 || rc == -3002) << len << " gave " << rc;
        EXPECT_EQ(0, w.names.find("cut.ex", kNameModule));
    }
}

// A link that fails after some names were linked leaves them undefined:
// the module's number goes back to the free list, and the next name that
// takes it must not become their module.
TEST_F(WorldTest, FailedLinkLeavesNoNameLinkedToTheModule) {
    ModuleBuilder b;
    b.bad_value = true;
    NameNo m;
    EXPECT_EQ(-3000, w.load_module_file(write("bad.ex", b.file()), true, m));
    EXPECT_EQ(0, w.names.find("bad.ex", kNameModule));
    NameNo reused;
    ASSERT_EQ(0, w.names.insert("other.ex", kNameModule, 0, nullptr, reused));
    for (NameNo n = 1; n < w.names.count(); ++n)
        if (w.names.type(n) & (kNameProc | kNameCommand)) {
            EXPECT_NE(reused, link_module(w.names.at(n).link)) << w.names.name(n);
        }
    EXPECT_TRUE(fake.calls.empty());
}

// The names table stops growing where the state file can still hold it:
// a full table is "Interpreter out of memory" at insertion, and the world
// is still written.
TEST_F(WorldTest, FullNamesTableIsStillWritten) {
    int16_t rc = 0;
    size_t inserted = 0;
    for (int i = 0; i < 4000 && rc == 0; ++i) {
        NameNo n;
        rc = w.names.insert("n" + std::to_string(i), 2048, 0, nullptr, n);
        if (rc == 0) ++inserted;
    }
    EXPECT_EQ(-3002, rc);
    EXPECT_GT(inserted, 3000u);
    EXPECT_EQ(0, w.write_state(dir + "/full.sta"));
}

TEST_F(WorldTest, KeySlotNamingBeyondThePoolIsRefused) {
    std::vector<uint8_t> f = ModuleBuilder().file();
    // The last record is the key table: point slot 'b' past the names pool.
    size_t kt = f.size() - 1060;
    put16(f, kt + 2 * 'b', 0x7FFF);
    NameNo m;
    EXPECT_EQ(-3000, w.load_module_file(write("k.ex", f), true, m));
}

TEST_F(WorldTest, StateRoundTripAndDamagedStateFiles) {
    NameNo m;
    ASSERT_EQ(0, w.load_module_file(write("m.ex", ModuleBuilder().file()), false, m));
    std::string v = "text";
    NameNo extra;
    ASSERT_EQ(0, w.names.insert("extra", 2048 | kNameHasValue, 0, &v, extra));
    w.names.at(extra).help = 77;
    w.saved_code_limit = 40 * 1024;
    std::string state = dir + "/torve.sta";
    ASSERT_EQ(0, w.write_state(state));

    FakeMachine fake2;
    World w2(&fake2);
    ASSERT_EQ(0, w2.create_predefined());
    ASSERT_EQ(0, w2.read_state(state, " a b", 0, false));
    EXPECT_EQ(extra, w2.names.find("extra", 2048));
    EXPECT_EQ("text", w2.names.value(extra));
    EXPECT_EQ(77u, w2.names.at(extra).help);
    NameNo hello = w2.names.find("hello", kNameCommand);
    EXPECT_EQ(hello, keytab_slot(w2.code_of(w2.root_table), 'a'));
    EXPECT_EQ("7", fake2.slots[w2.names.at(w2.names.find("counter", kNameUniVar)).link]);
    EXPECT_EQ(40 * 1024, w2.code_limit);
    EXPECT_EQ((std::vector<std::string>{" a b"}), fake2.pushed);
    // A second state file in the same run is refused at its first record.
    EXPECT_EQ(-3000, w2.read_state(state, "", 0, false));

    std::ifstream in(state, std::ios::binary);
    std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t len = 0; len < good.size(); len += 7) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + long(len));
        FakeMachine f3;
        World w3(&f3);
        ASSERT_EQ(0, w3.create_predefined());
        int16_t rc = w3.read_state(write("cut.sta", cut), "", len % 2 ? -9216 : 0, false);
        EXPECT_LT(rc, 0) << len;
    }
    // A names-table number beyond the table in a key slot of the state.
    std::vector<uint8_t> bad = good;
    size_t pos = 0;
    while (pos + 6 <= bad.size() && bad[pos + 3] != 8) pos += 6 + size_t(bad[pos + 4] | (bad[pos + 5] << 8));
    ASSERT_LT(pos, bad.size());
    put16(bad, pos + 6 + 2 * 'z', 60000);
    FakeMachine f4;
    World w4(&f4);
    ASSERT_EQ(0, w4.create_predefined());
    EXPECT_EQ(-3000, w4.read_state(write("bad.sta", bad), "", 0, false));
}


// A module whose only definition is the buffer variable "bv" = "init".
std::vector<uint8_t> buffer_var_module() {
    std::vector<uint8_t> pool{0, 2, 'r', 'c', 1, '.', 2, 'b', 'v', 4, 'i', 'n', 'i', 't'};
    std::vector<uint8_t> m(28, 0);
    m.insert(m.end(), {0, 1, '0', 1, '1'});
    uint16_t code_size = 28;
    while (m.size() % 4) m.push_back(0);
    uint16_t vt = static_cast<uint16_t>(m.size());
    uint16_t entries[][4] = {{0, 4, 0, 0}, {0, 4, 0, 1}, {0, 4, 0, 2}, {6, 512 | 0x400, 9, 0}};
    for (auto& e : entries) for (uint16_t w : e) add16(m, w);
    put16(m, 0, static_cast<uint16_t>(m.size()));
    put16(m, 2, vt);
    put16(m, 4, 3);
    put16(m, 24, code_size);
    std::vector<uint8_t> out;
    record(out, 10, pool);
    record(out, 7, m);
    return out;
}

TEST_F(WorldTest, BufferVariablesAndModeTablesFollowTheCurrentBuffer) {
    w.buffer_created(1);
    w.buffer_created(2);
    w.switch_buffer(1);
    // Loaded after the buffers exist: each buffer gets the initial value.
    NameNo m;
    ASSERT_EQ(0, w.load_module_file(write("bv.ex", buffer_var_module()), false, m));
    NameNo bv = w.names.find("bv", kNameBufVar);
    ASSERT_NE(0, bv);
    VarSlot slot = static_cast<VarSlot>(w.names.at(bv).link);
    EXPECT_EQ("init", fake.slots[slot]);
    fake.slots[slot] = "one";
    w.switch_buffer(2);
    EXPECT_EQ("init", fake.slots[slot]);
    fake.slots[slot] = "two";
    // A mode table installed in buffer 2 only.
    std::vector<uint8_t> t(kKeyTableSize);
    keytab_clear(t.data());
    NameNo mode;
    ASSERT_EQ(0, w.names.insert("my-mode", kNameKeyTable, 0, nullptr, mode));
    w.names.at(mode).link = w.new_object(mode, std::move(t));
    w.names.at(mode).residency = kResResident | kResNoSwap;
    w.names.at(mode).cls = kKeyTableSize;
    ASSERT_EQ(0, w.set_keytab_pointer(w.mode_keys, mode));
    EXPECT_EQ(-3015, w.set_keytab_pointer(w.rc_name, mode));
    w.switch_buffer(1);
    EXPECT_EQ("one", fake.slots[slot]);
    EXPECT_NE(mode, w.mode_table);
    w.switch_buffer(2);
    EXPECT_EQ("two", fake.slots[slot]);
    EXPECT_EQ(mode, w.mode_table);
    // A buffer made now starts with the initial value again.
    w.buffer_created(3);
    w.switch_buffer(3);
    EXPECT_EQ("init", fake.slots[slot]);
}


// Every single damaged byte of a module file and of a state file: the
// readers give a code or accept the file, and never read or write outside
// what they were given (the sanitizer build checks that).
TEST_F(WorldTest, FlippedBytesNeverBreakTheReaders) {
    std::vector<uint8_t> module = ModuleBuilder().file();
    for (size_t i = 0; i < module.size(); ++i) {
        std::vector<uint8_t> bad = module;
        bad[i] ^= 0xFF;
        FakeMachine f;
        World w2(&f);
        ASSERT_EQ(0, w2.create_predefined());
        NameNo m;
        int16_t rc = w2.load_module_file(write("flip.ex", bad), true, m);
        if (rc == 0) {
            EXPECT_EQ(0, w2.unload_module(m));
        }
    }
    NameNo m;
    ASSERT_EQ(0, w.load_module_file(write("m.ex", module), false, m));
    std::string state = dir + "/flip-base.sta";
    ASSERT_EQ(0, w.write_state(state));
    std::ifstream in(state, std::ios::binary);
    std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i < good.size(); ++i) {
        std::vector<uint8_t> bad = good;
        bad[i] ^= 0xFF;
        FakeMachine f;
        World w2(&f);
        ASSERT_EQ(0, w2.create_predefined());
        w2.read_state(write("flip.sta", bad), "", i % 2 ? -9216 : 0, false);
        // Whatever was accepted can be looked through.
        for (NameNo n = 1; n < w2.names.count(); ++n) {
            w2.names.name(n);
            if (w2.is_keytable(n)) w2.make_resident(n);
        }
    }
}

}  // namespace
}  // namespace torve
