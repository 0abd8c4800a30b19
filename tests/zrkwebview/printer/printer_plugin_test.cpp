// The "printer" plugin through its invoke: printer and paper records over a fake spooler, the
// refusals, "print" handing its options to the webview, the mapping of CUPS states and media, and
// the CUPS side itself against a private print server with two queues.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/services/spooler.h"
#include "desk/testing/test_spooler.h"
#include "support/fake_webview.h"
#include "support/http_fakes.h"
#include "support/plugin_reply.h"
#include "zrkwebview/http-plugins/printer/printer-plugin.h"
#include "zrkwebview/http/http-responses.h"

namespace {

using json = nlohmann::json;
using zrk::plugin::PrinterPlugin;

// Sends command names and JSON payloads through PrinterPlugin::invoke and checks the replies that
// replyOf builds from its responses. PrinterPluginTest runs over a FakeSpooler that it hands to
// desk::setSpooler, so entries changed in the middle of a test show up in the next command.
// CupsMappingTest calls the conversion functions directly, without a plugin. PrivateCupsTest
// clears the fake and needs its suite setup to have finished first: configuration written, cupsd
// started, its socket present and CUPS_SERVER pointing there.
desk::PaperRecord paper(int16_t code, int32_t width, int32_t height, const std::u16string& name) {
  desk::PaperRecord p;
  p.code = code;
  p.width = width;
  p.height = height;
  // The bound counts UTF-16 units, not characters. A name of exactly 64 units fills the slot and
  // leaves no terminating zero, which seedOffice uses on purpose with its 64 W's.
  for (size_t i = 0; i < name.size() && i < 64; ++i) p.name[i] = name[i];
  return p;
}

using desk::test::FakeSpooler;

// Stands in for the webview that "print" hands its options to. Calls are recorded in order, and a
// test can make the next ones fail by setting failure.
class PrintingWebview : public pel::test::FakeWebview {
 public:
  void print(const json& options) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Thrown before the push, so a failed print leaves no entry in printed. The lock is released
    // as the exception unwinds.
    if (failure) throw std::runtime_error(*failure);
    printed.push_back(options);
  }
  std::mutex mutex;
  std::vector<json> printed;
  // While this is empty, print succeeds; its text becomes the exception's message.
  std::optional<std::string> failure;
};

using Reply = pel::test::PluginReply;

class PrinterPluginTest : public ::testing::Test {
 protected:
  // The fixture keeps its own pointer to the installed spooler so that tests can still change
  // printers, papers and the default afterwards.
  void SetUp() override {
    spooler_ = std::make_shared<FakeSpooler>();
    desk::setSpooler(spooler_);
  }
  // The spooler is set for the whole process, so the fake must not outlive the test that filled
  // it.
  void TearDown() override { desk::setSpooler(nullptr); }

  // Runs one command as a page's POST would and turns the result into a Reply. A command the
  // plugin does not know comes back with none set, so tests can tell "not handled" from a refusal.
  Reply run(const std::string& command, const json& payload) {
    pel::test::FakeRequest request("POST", "https://app.local/plugin");
    auto result = plugin_.invoke(command, &webview_, nullptr, &request, payload);
    return pel::test::replyOf(result);
  }

  // Three printers: a colour one with a device mode whose papers include a duplicate code and a
  // name that fills its slot; one without a device mode; one whose papers cannot be read.
  void seedOffice() {
    FakeSpooler::Entry office;
    office.record.name = "Office Colour";
    office.record.driver = "HP Color LaserJet";
    office.record.port = "ipp://10.0.0.5/ipp/print";
    office.record.location = "";
    office.record.status = 0;
    office.record.attributes = 0x244;
    // The device mode supplies both the colour answer and the default paper's code. Code 9 matches
    // two of the papers below, which is what lets the listing test show that the first one wins.
    office.record.defaults = desk::PrinterDefaults{desk::DMCOLOR_COLOR, 9};
    const std::u16string full(64, u'W');
    office.papers = std::vector<desk::PaperRecord>{
        paper(1, 2159, 2794, u"Letter"),
        paper(9, 2100, 2970, u"A4"),
        paper(9, 2100, 2970, u"A4 (again)"),
        paper(256, -15, 9, full),
        paper(-3, 1000, 1000, u"Gr\u00fc\u00dfe \U0001F5A8"),
    };
    FakeSpooler::Entry laser;
    laser.record.name = "Laser";
    laser.record.driver = "Generic PCL";
    laser.record.port = "usb://Generic/PCL";
    // Only this printer sets a server, and only Office Colour sets a location. The expected
    // records carry each key just for the printer that set it.
    laser.record.server = "printhost";
    // Two bits at once: 0x200 and 0x80. Alone they are classes 1 and 3; together the listing must
    // report 1.
    laser.record.status = 0x280;
    laser.record.attributes = 0x40;
    // Without a device mode the device's own colour capability decides, so this printer lists as
    // colour.
    laser.colorDevice = 1;
    laser.papers = std::vector<desk::PaperRecord>{paper(9, 2100, 2970, u"A4")};
    // papers is left unset here, which the fake treats as papers that cannot be read. That differs
    // from the empty list of "No Papers", although the plugin must answer both alike.
    FakeSpooler::Entry broken;
    broken.record.name = "Broken";
    broken.record.status = 0x1;
    broken.record.defaults = desk::PrinterDefaults{desk::DMCOLOR_MONOCHROME, 9};
    broken.colorDevice = 1;  // the device mode decides, not the device
    FakeSpooler::Entry none;
    none.record.name = "No Papers";
    none.papers = std::vector<desk::PaperRecord>{};
    // The listing keeps this order, and the tests index into it: 0 Office Colour, 1 Laser, 2
    // Broken, 3 No Papers.
    spooler_->setEntries(std::vector<FakeSpooler::Entry>{office, laser, broken, none});
    spooler_->setDefaultPrinter("Laser");
  }

  PrinterPlugin plugin_;
  PrintingWebview webview_;
  std::shared_ptr<FakeSpooler> spooler_;
};

// The words with several bits fix the precedence between classes. 0x400080 gives 2 although its
// 0x80 alone gives 3, and 0x1081 gives 3 although 0x1000 alone gives 7 and 0x1 alone gives 6.
TEST_F(PrinterPluginTest, StatusClasses) {
  const std::pair<uint32_t, int> cases[] = {
      {0, 0},          {0x280, 1},    {0x200, 1},   {0x400080, 2}, {0x80, 3}, {0x2000, 4},
      {0x10000, 5},    {0x1000, 7},   {0x1, 6},     {0x8, 6},      {0x1081, 3},
  };
  for (const auto& [word, code] : cases) {
    EXPECT_EQ(zrk::plugin::printerStatusCode(word), code) << std::hex << word;
  }
}

TEST_F(PrinterPluginTest, ListsPrintersWithAndWithoutPapers) {
  seedOffice();
  const Reply plain = run("list", json::object());
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.mime, "application/json");
  const json printers = plain.value();
  ASSERT_EQ(printers.size(), 4u);
  // Whole records are compared, so an additional key fails as well. This is also what shows that a
  // plain listing carries no supportedPapers.
  EXPECT_EQ(printers[0], (json{{"name", "Office Colour"},
                               {"driver", "HP Color LaserJet"},
                               {"port", "ipp://10.0.0.5/ipp/print"},
                               {"status", 0},
                               {"default", false},
                               {"color", true},
                               {"attributes", 0x244},
                               {"location", ""}}));
  EXPECT_EQ(printers[1], (json{{"name", "Laser"},
                               {"driver", "Generic PCL"},
                               {"port", "usb://Generic/PCL"},
                               {"status", 1},
                               {"default", true},
                               {"color", true},
                               {"attributes", 0x40},
                               {"server", "printhost"}}));
  EXPECT_EQ(printers[2]["color"], false);
  EXPECT_EQ(printers[2]["status"], 6);
  // A "fullinfo" that is not a boolean lists without papers.
  EXPECT_EQ(run("list", {{"fullinfo", "true"}}).value(), printers);
  // A payload that is not an object at all counts as one without "fullinfo".
  EXPECT_EQ(run("list", json::array({true})).value(), printers);

  const json full = run("list", {{"fullinfo", true}}).value();
  ASSERT_EQ(full.size(), 4u);
  const json& office = full[0]["supportedPapers"];
  // All five seeded papers are listed: the duplicate code is neither merged nor dropped.
  ASSERT_EQ(office.size(), 5u);
  // The records hold tenths of a millimetre and the reply whole ones, cut rather than rounded:
  // 2159 gives 215, not 216, and 2794 gives 279.
  EXPECT_EQ(office[0], (json{{"id", 1}, {"name", "Letter"}, {"width", 215}, {"height", 279},
                             {"unit", "mm"}}));
  // The name that fills its 64-unit slot is whole and does not run into the next one.
  EXPECT_EQ(office[3]["name"], std::string(64, 'W'));
  EXPECT_EQ(office[3]["width"], -1);  // cut towards zero
  EXPECT_EQ(office[3]["height"], 0);
  // The last character takes two UTF-16 units in the slot, so the conversion to UTF-8 has to join
  // the pair.
  EXPECT_EQ(office[4]["name"], "Gr\u00fc\u00dfe \U0001F5A8");
  // The code is a signed 16-bit value and must keep its sign; read as unsigned it would be 65533.
  EXPECT_EQ(office[4]["id"], -3);
  // Of two papers with the device mode's code, the first.
  EXPECT_EQ(full[0]["defaultPaper"], office[1]);
  // No device mode: papers, never a default paper.
  EXPECT_EQ(full[1]["supportedPapers"].size(), 1u);
  // contains is used for keys that may be absent because full is const, and operator[] on a const
  // json requires the key to exist.
  EXPECT_FALSE(full[1].contains("defaultPaper"));
  // Papers that cannot be read, or none: neither key, and the listing goes on.
  EXPECT_FALSE(full[2].contains("supportedPapers"));
  EXPECT_FALSE(full[2].contains("defaultPaper"));
  EXPECT_FALSE(full[3].contains("supportedPapers"));
  EXPECT_EQ(full[3]["name"], "No Papers");

  // Without a default printer nothing is the default.
  spooler_->setDefaultPrinter("");
  for (const json& p : run("list", json::object()).value()) EXPECT_EQ(p["default"], false);
}

TEST_F(PrinterPluginTest, NoPrintersIsNull) {
  // A fresh fake has no entries. The answer for that is the JSON word null, not an empty array,
  // and pages have to expect it.
  EXPECT_EQ(run("list", json::object()).body, "null");
  // Differs from having no entries inside the spooler only: the page still gets status 200 and
  // null, not an error.
  spooler_->setEntries(std::nullopt);  // the spooler cannot be asked
  const Reply r = run("list", {{"fullinfo", true}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
}

TEST_F(PrinterPluginTest, PapersAndItsRefusals) {
  seedOffice();
  const Reply ok = run("papers", {{"printer", "Laser"}});
  ASSERT_EQ(ok.status, 200);
  // Compared as text, which works because nlohmann::json keeps object keys sorted: height, id,
  // name, unit, width.
  EXPECT_EQ(ok.body, R"([{"height":297,"id":9,"name":"A4","unit":"mm","width":210}])");

  struct Case {
    json payload;
    const char* text;
  };
  // The first four rows have no usable name: key absent, not a string, empty, or payload not an
  // object. The last three have one but yield no papers, whether the printer is unreadable, has
  // none or does not exist. The percent sign shows that the name reaches the message unchanged and
  // is not taken as a format.
  const Case cases[] = {
      {json::object(), "Missing printer name"},
      {{{"printer", 5}}, "Missing printer name"},
      {{{"printer", ""}}, "Missing printer name"},
      {json("Laser"), "Missing printer name"},
      {{{"printer", "Broken"}}, "Failed to retrieve paper sizes for Broken"},
      {{{"printer", "No Papers"}}, "Failed to retrieve paper sizes for No Papers"},
      {{{"printer", "100% gone"}}, "Failed to retrieve paper sizes for 100% gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const Reply r = run("papers", c.payload);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.message, c.text);
  }
  EXPECT_TRUE(run("scan", json::object()).none);
  pel::test::FakeRequest request;
  // Without a webview, or below without a request, invoke answers nothing, even for a command it
  // knows.
  EXPECT_EQ(plugin_.invoke("list", nullptr, nullptr, &request, json::object()), nullptr);
  EXPECT_EQ(plugin_.invoke("list", &webview_, nullptr, nullptr, json::object()), nullptr);
}

TEST_F(PrinterPluginTest, PrintHandsTheOptionsToTheWebview) {
  // "handler" and "extra" are there to show that the plugin neither filters nor reorders what it
  // passes on: the webview must receive an equal object.
  const json options{{"printer", "Laser"}, {"copies", 2}, {"handler", 17}, {"extra", {1, 2}}};
  const Reply r = run("print", options);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.message, "OK");
  ASSERT_EQ(webview_.printed.size(), 1u);
  EXPECT_EQ(webview_.printed[0], options);

  webview_.failure = "printing failed: 50% done";
  // The exception must not escape invoke. Its text becomes the message of a 400 reply, percent
  // sign included.
  const Reply failed = run("print", options);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.message, "printing failed: 50% done");
}

TEST(CupsMappingTest, MediaCodesStatesAndNameSlots) {
  const std::pair<const char*, int16_t> media[] = {
      {"na_letter_8.5x11in", 1}, {"iso_a4_210x297mm", 9}, {"na_legal_8.5x14in", 5},
      {"iso_a3_297x420mm", 8},   {"iso_a5_148x210mm", 11}, {"jis_b5_182x257mm", 13},
      {"na_number-10_4.125x9.5in", 20}, {"custom_min_76.2x127mm", 0}, {"", 0},
      {"oe_photo-l_3.5x5in", 0},
  };
  // Names without a code of their own, such as custom sizes, map to 0 instead of failing.
  for (const auto& [name, code] : media) EXPECT_EQ(desk::paperCodeForMedia(name), code) << name;

  struct State {
    int state;
    std::vector<std::string> reasons;
    bool accepting;
    uint32_t word;
  };
  // States are the IPP ones: 3 idle, 4 processing, 5 stopped. Each reason adds its bit, so a jam
  // with low toner gives both. The severity ending does not matter ("offline-report" and "offline"
  // set the same bit), "none" and unknown vendor reasons add nothing, and a queue that refuses
  // jobs is not available even when idle.
  const State states[] = {
      {3, {"none"}, true, 0},
      {4, {}, true, desk::PRINTER_STATUS_BUSY},
      {5, {"paused"}, true, desk::PRINTER_STATUS_PAUSED},
      {3, {"door-open-error"}, true, desk::PRINTER_STATUS_DOOR_OPEN},
      {3, {"offline-report"}, true, desk::PRINTER_STATUS_OFFLINE},
      {3, {"media-jam-error", "toner-low-warning"}, true,
       desk::PRINTER_STATUS_PAPER_JAM | desk::PRINTER_STATUS_TONER_LOW},
      {3, {}, false, desk::PRINTER_STATUS_NOT_AVAILABLE},
      {4, {"offline"}, true, desk::PRINTER_STATUS_BUSY | desk::PRINTER_STATUS_OFFLINE},
      {3, {"com.vendor-thing-report"}, true, 0},
  };
  for (const State& s : states) {
    EXPECT_EQ(desk::statusWordForCupsState(s.state, s.reasons, s.accepting), s.word);
  }
  // The plugin's classes over those words: busy wins, then door, offline.
  EXPECT_EQ(zrk::plugin::printerStatusCode(desk::statusWordForCupsState(5, {}, true)), 6);
  // An idle queue without any reason still lands in class 7 once it stops accepting jobs.
  EXPECT_EQ(zrk::plugin::printerStatusCode(desk::statusWordForCupsState(3, {}, false)), 7);

  char16_t slot[64];
  // 63 letters plus a two-unit character make 65 units for 64 places. Half a pair would be invalid
  // UTF-16, so the whole character is dropped and the last place holds the zero.
  desk::fillNameSlot(std::string(63, 'a') + "\U0001F5A8", slot);  // the pair would straddle the end
  EXPECT_EQ(slot[62], u'a');
  EXPECT_EQ(slot[63], 0);
  // The slot still holds the letters of the call before, so the zero checked at index 3 must have
  // been written by this call.
  desk::fillNameSlot("ok\xff", slot);  // not UTF-8: replaced, never passed on
  EXPECT_EQ(std::u16string(slot, 3), u"ok\uFFFD");
  EXPECT_EQ(slot[3], 0);
}

}  // namespace

namespace {

// A print server of our own: cupsd with its configuration, two queues and their PPDs in a
// scratch folder, listening on a socket there. Skipped where cupsd is not installed.
class PrivateCupsTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Each early return leaves ready_ false, and SetUp then skips the tests
  // instead of failing them.
  static void SetUpTestSuite() {
    if (access("/usr/sbin/cupsd", X_OK) != 0) return;
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/pel-cups-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    for (const char* d : {"ppd", "cache", "spool", "log", "tmp", "run"}) {
      std::filesystem::create_directory(root_ + "/" + d);
    }
    // Moves everything the server writes (cache, state, spool, temporary files, logs) into the
    // scratch folder; only its data and helper programs come from the installation. FileDevice is
    // needed because both queues print to a file: URI, which cupsd refuses by default.
    write("cups-files.conf", "ServerRoot " + root_ + "\nCacheDir " + root_ +
                                 "/cache\nDataDir /usr/share/cups\nStateDir " + root_ +
                                 "/run\nRequestRoot " + root_ + "/spool\nTempDir " + root_ +
                                 "/tmp\nServerBin /usr/lib/cups\nAccessLog " + root_ +
                                 "/log/access_log\nErrorLog " + root_ +
                                 "/log/error_log\nPageLog " + root_ +
                                 "/log/page_log\nFileDevice Yes\n");
    write("cupsd.conf", "Listen " + root_ +
                            "/cups.sock\nLogLevel warn\nBrowsing Off\nDefaultAuthType None\n"
                            "DefaultPaperSize None\n"
                            "<Location />\nOrder allow,deny\nAllow all\n</Location>\n");
    // The source of what the listing test expects: Colour is the default and has a location, Mono
    // is stopped and so reports class 6. The server reads this at startup, so it must be written
    // before the fork.
    write("printers.conf",
          "<DefaultPrinter Colour>\nInfo Colour queue\nLocation Room 1\nMakeModel Pel Colour\n"
          "DeviceURI file:///dev/null\nState Idle\nAccepting Yes\nShared No\n</DefaultPrinter>\n"
          "<Printer Mono>\nInfo Mono queue\nMakeModel Pel Mono\nDeviceURI file:///dev/null\n"
          "State Stopped\nStateMessage Paused\nReason paused\nAccepting Yes\nShared No\n"
          "</Printer>\n");
    // cupsd finds a queue's PPD by the queue's name, so these file names must match printers.conf.
    // The last argument becomes the default paper: A4 is code 9, Letter is code 1.
    write("ppd/Colour.ppd", ppd("Colour", true, "A4"));
    write("ppd/Mono.ppd", ppd("Mono", false, "Letter"));

    const std::string conf = root_ + "/cupsd.conf", files = root_ + "/cups-files.conf";
    const std::string log = root_ + "/log/stderr";
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // If the log cannot be opened, the server still starts and keeps the test's own output
      // streams.
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      // With -f the server stays in the foreground, so pid_ remains its process id and the suite's
      // teardown can signal it and wait for it.
      execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl failed. _exit ends the child without running the exit handlers or
      // flushing the buffers it copied from the test process.
      _exit(127);
    }
    // The socket appears once the server listens.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      struct stat st;
      if (stat((root_ + "/cups.sock").c_str(), &st) == 0) {
        ready_ = true;
        break;
      }
      // 200 rounds of 50 ms give the server about ten seconds. After that ready_ stays false and
      // the tests are skipped.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // libcups takes a value that starts with a slash as a domain socket, so the spooler's requests
    // go to this server and not to the machine's own.
    setenv("CUPS_SERVER", (root_ + "/cups.sock").c_str(), 1);
  }

  static void TearDownTestSuite() {
    // The check matters: pid_ is -1 when nothing was started, and kill with -1 would signal every
    // process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting for the exit comes before removing the folder, because a running server could
      // still write into it.
      waitpid(pid_, nullptr, 0);
    }
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private print server (cupsd) could be started";
    // Puts the spooler back to the default one, which talks to CUPS, in case a fake is still
    // installed.
    desk::setSpooler(nullptr);
  }

  static void write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the next step.
    std::ofstream(root_ + "/" + name) << text;
  }

  // Builds a minimal PPD. Both papers are offered whatever paper says; it only picks the default,
  // and colour sets the device's colour flag and default colour space.
  static std::string ppd(const std::string& name, bool colour, const std::string& paper) {
    std::string text =
        "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
        "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"PEL.PPD\"\n"
        "*Manufacturer: \"Pel\"\n*Product: \"(Pel " + name + ")\"\n*ModelName: \"Pel " + name +
        "\"\n*ShortNickName: \"Pel " + name + "\"\n*NickName: \"Pel " + name + "\"\n"
        "*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: " +
        (colour ? "True" : "False") + "\n*DefaultColorSpace: " + (colour ? "RGB" : "Gray") +
        "\n*FileSystem: False\n*Throughput: \"1\"\n*LandscapeOrientation: Plus90\n"
        "*TTRasterizer: Type42\n";
    // PageSize and PageRegion get identical choices. Sizes are in points, 72 to the inch: Letter's
    // 612 by 792 is 215.9 by 279.4 mm, which the plugin lists as 215 by 279.
    for (const char* kw : {"PageSize", "PageRegion"}) {
      text += std::string("*OpenUI *") + kw + ": PickOne\n*OrderDependency: 10 AnySetup *" + kw +
              "\n*Default" + kw + ": " + paper + "\n*" + kw +
              " Letter/US Letter: \"<</PageSize[612 792]>>setpagedevice\"\n*" + kw +
              " A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n*CloseUI: *" + kw + "\n";
    }
    text += "*DefaultImageableArea: " + paper +
            "\n*ImageableArea Letter/US Letter: \"18 18 594 774\"\n"
            "*ImageableArea A4/A4: \"18 18 577 824\"\n*DefaultPaperDimension: " + paper +
            "\n*PaperDimension Letter/US Letter: \"612 792\"\n*PaperDimension A4/A4: \"595 842\"\n";
    // Only the colour queue offers a ColorModel choice; the other has just its ColorDevice line to
    // say that it prints grey.
    if (colour) {
      text +=
          "*OpenUI *ColorModel/Color Mode: PickOne\n*OrderDependency: 10 AnySetup *ColorModel\n"
          "*DefaultColorModel: RGB\n*ColorModel Gray/Grayscale: \"<</cupsColorSpace 0>>"
          "setpagedevice\"\n*ColorModel RGB/Color: \"<</cupsColorSpace 1>>setpagedevice\"\n"
          "*CloseUI: *ColorModel\n";
    }
    text += "*DefaultResolution: 300dpi\n*DefaultFont: Courier\n"
            "*Font Courier: Standard \"(1.0)\" Standard ROM\n";
    return text;
  }

  Reply run(const std::string& command, const json& payload) {
    pel::test::FakeRequest request("POST", "https://app.local/plugin");
    PrintingWebview webview;
    auto result = plugin_.invoke(command, &webview, nullptr, &request, payload);
    return pel::test::replyOf(result);
  }

  // Static because one server serves the whole suite, and SetUpTestSuite runs before any fixture
  // object exists.
  static inline std::string root_;
  static inline pid_t pid_ = -1;
  static inline bool ready_ = false;
  PrinterPlugin plugin_;
};

// The paper of that code in a list, or null.
json paperWithId(const json& papers, int id) {
  for (const json& p : papers) {
    if (p["id"] == id) return p;
  }
  // For a missing paper the caller's ["width"] on this null gives null again, so the expectation
  // fails without a crash.
  return nullptr;
}

TEST_F(PrivateCupsTest, ListAndPapersMatchTheQueues) {
  const Reply r = run("list", {{"fullinfo", true}});
  ASSERT_EQ(r.status, 200) << r.message;
  const json printers = r.value();
  ASSERT_TRUE(printers.is_array()) << r.body;
  ASSERT_EQ(printers.size(), 2u) << r.body;
  // Queues are picked by name, so the test does not depend on the order in which the server
  // reports them.
  const json& colour = printers[0]["name"] == "Colour" ? printers[0] : printers[1];
  const json& mono = printers[0]["name"] == "Colour" ? printers[1] : printers[0];
  SCOPED_TRACE(r.body);
  EXPECT_EQ(colour["name"], "Colour");
  EXPECT_EQ(colour["driver"], "Pel Colour");
  EXPECT_EQ(colour["port"], "file:///dev/null");
  EXPECT_EQ(colour["location"], "Room 1");
  EXPECT_EQ(colour["status"], 0);
  EXPECT_EQ(colour["default"], true);
  EXPECT_EQ(colour["color"], true);
  EXPECT_FALSE(colour.contains("server"));
  EXPECT_EQ(mono["name"], "Mono");
  EXPECT_EQ(mono["default"], false);
  EXPECT_EQ(mono["color"], false);
  EXPECT_EQ(mono["status"], 6);  // stopped: paused

  for (const json* p : {&colour, &mono}) {
    const json& papers = (*p)["supportedPapers"];
    EXPECT_EQ(paperWithId(papers, 1)["width"], 215);
    EXPECT_EQ(paperWithId(papers, 1)["height"], 279);
    // The PPD's 595 points are 209.9 mm, which cut to whole millimetres would be 209; the listing
    // has to give the nominal A4 width.
    EXPECT_EQ(paperWithId(papers, 9)["width"], 210);
    EXPECT_EQ(paperWithId(papers, 9)["height"], 297);
    // Covers whatever else the queue lists too: each paper needs a name and the unit.
    for (const json& paper : papers) {
      EXPECT_FALSE(paper["name"].get<std::string>().empty());
      EXPECT_EQ(paper["unit"], "mm");
    }
    // "papers" answers the same list.
    EXPECT_EQ(run("papers", {{"printer", (*p)["name"]}}).value(), papers);
  }
  EXPECT_EQ(colour["defaultPaper"]["id"], 9);
  EXPECT_EQ(mono["defaultPaper"]["id"], 1);

  // An unknown queue on a real server must be refused with the same status and text as over the
  // fake spooler.
  const Reply unknown = run("papers", {{"printer", "Nowhere"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.message, "Failed to retrieve paper sizes for Nowhere");
}

}  // namespace
