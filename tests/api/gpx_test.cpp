// GPX import and export through a fake window that answers the file dialogs.
#include "yolvara/api/gpx.hpp"
#include "yolvara/api/gpx_file.hpp"
#include "yolvara/system/json_lines.hpp"

#include "yolvara/system/utf8_path.hpp"

#include "fake_window.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/portable.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace yolvara::api {
namespace {

namespace fs = std::filesystem;
using testing::FakeWindow;

std::string dump(const Json& value) {
    return json::dump(value, json::NonAscii::raw);
}

// A path as the window's dialogs give it: UTF-8 text.
std::string text(const fs::path& path) {
    return system::utf8_from_path(path);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A fresh folder per test; kept for a look when the test failed.
class GpxTest : public ::testing::Test {
  protected:
    fs::path dir() const { return _folder.path(); }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir())) {
            names.push_back(text(entry.path().filename()));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Imports a file with this content and name through the open dialog.
    Json import_text(const std::string& content, const std::string& name = "rota.gpx") {
        write_file(dir() / name, content);
        FakeWindow window;
        window.open_answer = std::vector<std::string>{text(dir() / name)};
        return gpx_import(window);
    }

  private:
    yolvara::testing::TempFolder _folder{"yolvara-gpx"};
};

std::string gpx(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           "\n"
           R"(<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1">)" +
           body + "</gpx>\n";
}

TEST_F(GpxTest, ImportCollectsTracksThenRoutesAndWaypointsOnlyWithoutEither) {
    const struct {
        const char* label;
        std::string content;
        std::string expected;
    } cases[] = {
        {"track point before route point",
         gpx(R"(<rte><rtept lat="2" lon="2"/></rte><trk><name>Sabah</name><trkseg>)"
             R"(<trkpt lat="1.5" lon="-1.25"><ele>10</ele><time>2024-01-01T00:00:00Z</time></trkpt>)"
             R"(</trkseg></trk>)"),
         R"({"ok": true, "points": [[1.5, -1.25], [2.0, 2.0]], "name": "Sabah"})"},
        {"one track point stops the fallback to three waypoints",
         gpx(R"(<wpt lat="1" lon="1"/><wpt lat="2" lon="2"/><wpt lat="3" lon="3"/>)"
             R"(<trk><trkseg><trkpt lat="4" lon="4"/></trkseg></trk>)"),
         R"({"ok": false, "message": "Dosyada rota bulunamadı."})"},
        {"waypoints alone make the route, named after the file",
         gpx(R"(<wpt lat="41.1" lon="29.1"><name>Ev</name></wpt><wpt lat="41.2" lon="29.2"/>)"),
         R"({"ok": true, "points": [[41.1, 29.1], [41.2, 29.2]], "name": "rota.gpx"})"},
        {"several tracks and segments joined in file order, named after the first",
         gpx(R"(<trk><name>Birinci</name><trkseg><trkpt lat="1" lon="1"/></trkseg>)"
             R"(<trkseg><trkpt lat="2" lon="2"/></trkseg></trk>)"
             R"(<trk><name>İkinci</name><trkseg><trkpt lat="3" lon="3"/></trkseg></trk>)"),
         R"({"ok": true, "points": [[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]], "name": "Birinci"})"},
        {"an unnamed first track gives the file name even when a later track has one",
         gpx(R"(<trk><name></name><trkseg><trkpt lat="1" lon="1"/></trkseg></trk>)"
             R"(<trk><name>Sonraki</name><trkseg><trkpt lat="2" lon="2"/></trkseg></trk>)"),
         R"({"ok": true, "points": [[1.0, 1.0], [2.0, 2.0]], "name": "rota.gpx"})"},
        {"route names do not name the file",
         gpx(R"(<rte><name>Rota</name><rtept lat="1" lon="1"/><rtept lat="2" lon="2"/></rte>)"),
         R"({"ok": true, "points": [[1.0, 1.0], [2.0, 2.0]], "name": "rota.gpx"})"},
        {"older version, prefixed names, byte order mark, CR LF, CDATA name",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<g:gpx version=\"1.0\" "
         "xmlns:g=\"http://www.topografix.com/GPX/1/0\">\r\n<g:trk><g:name><![CDATA[A&B]]>"
         "</g:name><g:trkseg>\r\n<g:trkpt lat=\" +1e1 \" lon=\"-0.5\"/>\r\n"
         "<g:trkpt lat=\"-90\" lon=\"180\"/></g:trkseg></g:trk></g:gpx>",
         R"({"ok": true, "points": [[10.0, -0.5], [-90.0, 180.0]], "name": "A&B"})"},
        {"no points at all", gpx(""), R"({"ok": false, "message": "Dosyada rota bulunamadı."})"},
        {"a point without a usable latitude",
         gpx(R"(<trk><trkseg><trkpt lat="abc" lon="1"/><trkpt lat="2" lon="2"/></trkseg></trk>)"),
         R"({"ok": false, "message": "GPX okunamadı: <trkpt> öğesinin \"lat\" değeri geçersiz: \"abc\""})"},
        {"a point without a longitude",
         gpx(R"(<rte><rtept lat="1"/><rtept lat="2" lon="2"/></rte>)"),
         R"({"ok": false, "message": "GPX okunamadı: <rtept> öğesinin \"lon\" değeri geçersiz: \"\""})"},
        {"not valid UTF-8", gpx("<trk><name>K\xF6y</name></trk>"),
         R"x({"ok": false, "message": "GPX okunamadı: dosya geçerli UTF-8 değil (bayt 127)"})x"},
        {"XML that is not GPX", R"(<?xml version="1.0"?><kml><Placemark/></kml>)",
         R"x({"ok": false, "message": "GPX okunamadı: bir GPX belgesi değil (kök öğe <kml>)"})x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(dump(import_text(c.content)), c.expected);
    }
}

TEST_F(GpxTest, ImportOfFilesThatAreNoXmlReportsTheParserError) {
    for (const char* content : {"", "lat,lon\n41,29\n", "<gpx><trk></gpx>"}) {
        const Json result = import_text(content);
        EXPECT_EQ(result["ok"], false);
        EXPECT_EQ(result.size(), 2u);
        EXPECT_EQ(result["message"].get<std::string>().rfind("GPX okunamadı: XML hatası (bayt ", 0),
                  0u)
            << result["message"];
    }
    FakeWindow window;
    window.open_answer = std::vector<std::string>{text(dir() / "yok.gpx")};
    EXPECT_EQ(
        dump(gpx_import(window)),
        R"x({"ok": false, "message": "GPX okunamadı: dosya ya da klasör bulunamadı (No such file or directory)"})x");
}

TEST_F(GpxTest, CancelledDialogsAnswerOkFalseAndTouchNothing) {
    for (const auto& answer :
         {std::optional<std::vector<std::string>>{},
          std::optional<std::vector<std::string>>{std::vector<std::string>{}}}) {
        FakeWindow window;
        window.open_answer = answer;
        window.save_answer = answer;
        EXPECT_EQ(dump(gpx_import(window)), R"({"ok": false})");
        EXPECT_EQ(dump(gpx_export(window, Json::parse("[[1, 2], [3, 4]]"))), R"({"ok": false})");
        EXPECT_EQ(window.log(),
                  (std::vector<std::string>{"ask_open_file GPX dosyası (*.gpx)",
                                            "ask_save_file yolvara-rota.gpx GPX dosyası (*.gpx)"}));
    }
    EXPECT_TRUE(files().empty());
}

TEST_F(GpxTest, ExportReadsBackToTheSamePointsAndName) {
    const Json points = Json::parse(
        "[[41.008238123456789, 28.978359], [-33.8688161, 151.2092955], [1e-7, -179.9999999], "
        "[0, 0, 15.5]]");
    const std::string name = "Kadıköy <sahil> & \"rota\"";
    const std::string path = text(dir() / system::path_from_utf8("çıktı.gpx"));
    FakeWindow window;
    window.save_answer = std::vector<std::string>{path};
    EXPECT_EQ(dump(gpx_export(window, points, name)), dump(Json{{"ok", true}, {"path", path}}));
    EXPECT_EQ(window.log(),
              std::vector<std::string>{"ask_save_file yolvara-rota.gpx GPX dosyası (*.gpx)"});

    window.open_answer = std::vector<std::string>{path};
    const Json imported = gpx_import(window);
    ASSERT_EQ(imported["ok"], true) << imported;
    EXPECT_EQ(imported["name"], name);
    ASSERT_EQ(imported["points"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(imported["points"][i][0].get<double>(), points[i][0].get<double>());
        EXPECT_EQ(imported["points"][i][1].get<double>(), points[i][1].get<double>());
    }
    EXPECT_EQ(files(), std::vector<std::string>{"çıktı.gpx"});
}

TEST_F(GpxTest, ExportWritesOneGpx11TrackInUtf8WithoutBom) {
    const fs::path path = dir() / "r.gpx";
    FakeWindow window;
    window.save_answer = std::vector<std::string>{text(path)};
    ASSERT_EQ(gpx_export(window, Json::parse("[[41.5, 29.25], [41.75, 29.5]]"))["ok"], true);

    const std::string text = read_file(path);
#ifdef _WIN32
    // Line ends in the system's convention: CR LF on Windows, each of them.
    const std::string line_end = "\r\n";
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'),
              std::count(text.begin(), text.end(), '\n'));
#else
    const std::string line_end = "\n";
    EXPECT_EQ(text.find('\r'), std::string::npos);
#endif
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + line_end, 0), 0u) << text;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text.c_str()));
    const pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(root.name(), "gpx");
    EXPECT_STREQ(root.attribute("version").value(), "1.1");
    EXPECT_STREQ(root.attribute("xmlns").value(), "http://www.topografix.com/GPX/1/1");
    std::vector<std::string> children;
    for (const auto& child : root.children()) children.emplace_back(child.name());
    EXPECT_EQ(children, std::vector<std::string>{"trk"});
    const pugi::xml_node track = root.child("trk");
    EXPECT_STREQ(track.child_value("name"), "Yolvara rotası");
    std::vector<std::string> points;
    for (const auto& segment : track.children("trkseg")) {
        for (const auto& p : segment.children()) {
            points.push_back(
                std::string(p.name()) + " " + p.attribute("lat").value() + " " +
                p.attribute("lon").value() + " " +
                std::to_string(std::distance(p.attributes().begin(), p.attributes().end())));
        }
    }
    EXPECT_EQ(points, (std::vector<std::string>{"trkpt 41.5 29.25 2", "trkpt 41.75 29.5 2"}));
    EXPECT_EQ(std::distance(track.children("trkseg").begin(), track.children("trkseg").end()), 1);
}

TEST_F(GpxTest, ExportOfNoPointsWritesAnEmptySegment) {
    const fs::path path = dir() / "bos.gpx";
    FakeWindow window;
    window.save_answer = std::vector<std::string>{text(path)};
    EXPECT_EQ(gpx_export(window, Json::array(), "Boş")["ok"], true);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path.c_str()));
    const pugi::xml_node segment = doc.child("gpx").child("trk").child("trkseg");
    ASSERT_TRUE(segment);
    EXPECT_FALSE(segment.first_child());
    window.open_answer = window.save_answer;
    EXPECT_EQ(dump(gpx_import(window)), R"({"ok": false, "message": "Dosyada rota bulunamadı."})");
}

TEST_F(GpxTest, ExportReplacesAnExistingFileAndWritesThroughALink) {
    const fs::path real = dir() / "gercek.gpx";
    const fs::path link = dir() / "kisayol.gpx";
    write_file(real, "eski içerik, daha uzun olan eski içerik ............................");
#ifdef _WIN32
    std::error_code refused;
    fs::create_symlink(real, link, refused);
    if (refused) GTEST_SKIP() << "links need a privilege on Windows: " << refused.message();
#else
    fs::create_symlink(real, link);
#endif
    FakeWindow window;
    window.save_answer = std::vector<std::string>{text(link)};
    EXPECT_EQ(gpx_export(window, Json::parse("[[1, 2], [3, 4]]"), "Yeni")["path"], text(link));
    EXPECT_TRUE(fs::is_symlink(link));
    window.open_answer = std::vector<std::string>{text(real)};
    EXPECT_EQ(dump(gpx_import(window)),
              R"({"ok": true, "points": [[1.0, 2.0], [3.0, 4.0]], "name": "Yeni"})");
    EXPECT_EQ(files(), (std::vector<std::string>{"gercek.gpx", "kisayol.gpx"}));
}

TEST_F(GpxTest, AFailedWriteLeavesTheUsersFileAsItWas) {
    const fs::path path = dir() / "onemli.gpx";
    const std::string original = gpx(R"(<trk><trkseg><trkpt lat="1" lon="1"/></trkseg></trk>)");
    write_file(path, original);
    Json many = Json::array();
    for (int i = 0; i < 200; ++i) many.push_back(Json::array({41.0 + i * 1e-4, 29.0}));
    FakeWindow window;
    window.save_answer = std::vector<std::string>{text(path)};
    // The page shows the reason in Turkish, the system's text after it.
    const auto reason = [&](const fs::path& target) -> std::string {
        window.save_answer = std::vector<std::string>{text(target)};
        try {
            gpx_export(window, many);
            ADD_FAILURE() << "written: " << text(target);
        } catch (const std::runtime_error& e) {
            const std::string prefix = "GPX dosyası yazılamadı: " + text(target) + ": ";
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(prefix, 0), 0u) << what;
            return what.substr(std::min(prefix.size(), what.size()));
        }
        return "";
    };
    const auto sentence = [](const std::string& reason) {
        return reason.substr(0, reason.find(" ("));
    };
#ifndef _WIN32  // a write cut short as on a full disk needs a file size limit
    {
        yolvara::testing::FileSizeLimit limit(1024);
        EXPECT_EQ(sentence(reason(path)), "dosya çok büyük");  // the limit's own cause
    }
#endif
    EXPECT_EQ(read_file(path), original);
    EXPECT_EQ(files(), std::vector<std::string>{"onemli.gpx"});

    // A target that cannot be replaced by a file, and a folder that does not exist.
    fs::create_directory(dir() / "klasor.gpx");
#ifndef _WIN32  // Windows refuses a folder as a lack of access
    EXPECT_EQ(reason(dir() / "klasor.gpx"), "bu bir klasör, dosya değil (Is a directory)");
#else
    EXPECT_EQ(sentence(reason(dir() / "klasor.gpx")), "erişim izni yok");
#endif
    EXPECT_EQ(sentence(reason(dir() / "yok" / "r.gpx")), "dosya ya da klasör bulunamadı");
    EXPECT_EQ(files(), (std::vector<std::string>{"klasor.gpx", "onemli.gpx"}));
    EXPECT_TRUE(fs::is_empty(dir() / "klasor.gpx"));
}

// An export killed part-way leaves its hidden temporary; the next export of
// that file removes it. Temporaries of other files, or of a live writer, stay.
TEST_F(GpxTest, AnExportRemovesTheTemporariesThatKilledExportsOfItsFileLeft) {
    const std::string own = std::to_string(yolvara::testing::process_id());
    const std::vector<std::string> stale = {".r.gpx.2147483647-0123456789abcdef.tmp"};
    const std::vector<std::string> kept = {
        ".diger.gpx.2147483647-0123456789abcdef.tmp",
        ".r.gpx." + own + "-0123456789abcdef.tmp",
    };
    for (const auto& name : stale) write_file(dir() / name, "yarım");
    for (const auto& name : kept) write_file(dir() / name, "yarım");
    FakeWindow window;
    window.save_answer = std::vector<std::string>{text(dir() / "r.gpx")};
    ASSERT_EQ(gpx_export(window, Json::parse("[[1, 2], [3, 4]]"))["ok"], true);
    std::vector<std::string> expected = kept;
    expected.push_back("r.gpx");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected);
}

TEST_F(GpxTest, MalformedPointsFailTheExportWithoutWriting) {
    const fs::path path = dir() / "r.gpx";
    write_file(path, "önceki");
    FakeWindow window;
    window.save_answer = std::vector<std::string>{text(path)};
    for (const char* points : {R"("1,2")", R"([[1]])", R"([[1, 2], ["1", 2]])", R"([[1, 2], 3])"}) {
        EXPECT_THROW(gpx_export(window, Json::parse(points)), std::invalid_argument) << points;
    }
    EXPECT_EQ(read_file(path), "önceki");
}

}  // namespace
}  // namespace yolvara::api
