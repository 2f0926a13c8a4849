// Place search, reverse geocoding and road routing against local fake services.
#include "yolvara/api/map_services.hpp"
#include "yolvara/api/detail/map_services.hpp"
#include "yolvara/api/form_encoding.hpp"
#include "yolvara/system/http_client.hpp"
#include "yolvara/system/json_lines.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "tests/support/loopback_server.hpp"
#include "tests/support/portable.hpp"

namespace yolvara::api {
namespace {

using detail::_http_json;
using yolvara::testing::closed_port_url;
using yolvara::testing::SeenRequest;
// A stand-in for one map service, recording every request as it arrived.
using FakeMapService = yolvara::testing::LoopbackServer;

// Comparing serialized text rather than values lets a test pin member order and number notation as
// well, such as 40 against 41.0. Raw non-ASCII output lets the expected strings be written with
// their Turkish letters.
std::string dump(const Json& value) {
    return json::dump(value, json::NonAscii::raw);
}

// Answers every request with `status` and `body` as JSON.
httplib::Server::Handler answer(int status, std::string body) {
    // The handler owns its copy of the body because it runs when a request arrives, after this
    // function has returned.
    return [status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    };
}

// Points one service's base URL at a fake for the life of the object.
class ServiceUrl {
  public:
    // Only the pointer is kept, so the variable's name must outlive the object; the callers pass
    // string literals or table fields that hold them. Declare the object after its fake: it is
    // then destroyed first, and the variable never names a server that is already gone.
    ServiceUrl(const char* variable, const std::string& url) : _variable(variable) {
        yolvara::testing::set_env(variable, url);
    }
    // Unsets the variable instead of putting an earlier value back. Two objects for the same
    // variable must therefore not overlap, because the first to end would take the setting away
    // from the other.
    ~ServiceUrl() { yolvara::testing::unset_env(_variable); }

  private:
    const char* _variable;
};

// Every service request carries exactly our two headers besides Host (and
// the HTTP stack's own Connection header, see header_names).
void expect_service_headers(const SeenRequest& seen) {
#if defined(__APPLE__)
    EXPECT_EQ(seen.header("User-Agent"), "Yolvara/1.0.0 (macOS)");
#elif defined(__linux__)
    EXPECT_EQ(seen.header("User-Agent"), "Yolvara/1.0.0 (Linux)");
#else
    EXPECT_EQ(seen.header("User-Agent"), "Yolvara/1.0.0 (Windows)");
#endif
    EXPECT_EQ(seen.header("Accept-Language"), "tr,en");
    // Checking the names as a closed list catches headers that the HTTP stack would add by itself,
    // which the two value checks above cannot notice.
    for (const auto& name : seen.header_names()) {
        EXPECT_TRUE(name == "User-Agent" || name == "Accept-Language" || name == "Host")
            << "unexpected header " << name << ": " << seen.header(name).value_or("");
    }
}

TEST(FormEncoding, EncodesBlanksAsPlusAndEscapesAllButTheUnreservedSet) {
    EXPECT_EQ(form_encode("Aa0_.-~"), "Aa0_.-~");
    // A blank becomes a plus, so a literal plus has to become %2B or the two would read the same
    // on arrival. The asterisk is escaped too, as it is not in the set that the previous line
    // shows passing unchanged.
    EXPECT_EQ(form_encode(" a+b&c=d/e*f?"), "+a%2Bb%26c%3Dd%2Fe%2Af%3F");
    // Escaping works on UTF-8 bytes, with upper-case hex digits: İ is the two bytes C4 B0 and ü is
    // C3 BC, while the plain z stays as it is.
    EXPECT_EQ(form_encode("İz ü"), "%C4%B0z+%C3%BC");
    // Fields keep the order they are given in, and an empty value still yields its name and equals
    // sign.
    EXPECT_EQ(form_query({{"q", "a b"}, {"limit", "7"}, {"e", ""}}), "q=a+b&limit=7&e=");
}

TEST(FormEncoding, NumberNotations) {
    // The fixed notation pads with zeros and rounds to the asked number of decimals: -33.868816 at
    // five becomes -33.86882, and 28.97840049 at six becomes 28.978400.
    EXPECT_EQ(fixed_decimals(41.0, 5), "41.00000");
    EXPECT_EQ(fixed_decimals(-33.868816, 5), "-33.86882");
    EXPECT_EQ(fixed_decimals(28.97840049, 6), "28.978400");
    // A negative value that rounds to zero keeps its minus sign; shortest_decimal does the same
    // for negative zero below.
    EXPECT_EQ(fixed_decimals(-0.0000001, 5), "-0.00000");
    EXPECT_EQ(shortest_decimal(41.0), "41");
    EXPECT_EQ(shortest_decimal(-0.0), "-0");
    EXPECT_EQ(shortest_decimal(40.99812), "40.99812");
    // Small values switch to exponent notation with at least two exponent digits, and a reverse
    // request carries that form as it is.
    EXPECT_EQ(shortest_decimal(1e-7), "1e-07");
}

// --- suggest ---------------------------------------------------------------

struct SuggestRequestCase {
    const char* label;
    std::string query;
    std::optional<double> lat;
    std::optional<double> lon;
    // The whole request target, path and query together, so parameter order, escaping and decimals
    // are all compared exactly.
    std::string target;
};

TEST(Suggest, SendsTheQueryAndThePositionOnlyWhenBothAreGiven) {
    // The position goes out with five decimals, 41.0082 as 41.00820, and location_bias_scale
    // accompanies it. With one coordinate missing, all three parameters are left out. The query is
    // neither trimmed nor checked: outer blanks arrive as plus signs, and an empty query still
    // causes a request.
    const SuggestRequestCase cases[] = {
        {"query with bias", "Kadıköy iskele", 41.0082, 28.9784,
         "/api/?q=Kad%C4%B1k%C3%B6y+iskele&limit=7&lat=41.00820&lon=28.97840"
         "&location_bias_scale=0.3"},
        {"lat without lon", "cafe", 41.0, std::nullopt, "/api/?q=cafe&limit=7"},
        {"lon without lat", "cafe", std::nullopt, 29.0, "/api/?q=cafe&limit=7"},
        {"no trimming, specials", " a+b&c ", -33.868816, 151.2,
         "/api/?q=+a%2Bb%26c+&limit=7&lat=-33.86882&lon=151.20000&location_bias_scale=0.3"},
        {"empty query", "", std::nullopt, std::nullopt, "/api/?q=&limit=7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh fake for each case keeps its record to that case, so the count of one below also
        // proves that the call neither repeats its request nor skips it.
        FakeMapService photon(answer(200, R"({"type": "FeatureCollection", "features": []})"));
        ServiceUrl url("YOLVARA_PHOTON_URL", photon.url());
        EXPECT_EQ(suggest(c.query, c.lat, c.lon), Json::array());
        const auto seen = photon.requests();
        // This must be an ASSERT: with an empty record, the seen[0] that follows would read past
        // the end.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, c.target);
        expect_service_headers(seen[0]);
    }
}

struct SuggestAnswerCase {
    const char* label;
    std::string features;  // the answer's "features" member
    std::string expected;  // the result as the page receives it
};

std::string feature(const std::string& properties,
                    const std::string& coordinates = "[29.0, 41.0]") {
    return R"({"type": "Feature", "geometry": {"type": "Point", "coordinates": )" + coordinates +
           R"(}, "properties": )" + properties + "}";
}

TEST(Suggest, BuildsTitlesSubtitlesAndKindsFromTheFeatures) {
    // The title is the name, else street and house number, else the city. The subtitle joins
    // street, district, city, state and country, leaving out empty parts, repeats and whatever the
    // title already says. Renaming touches the subtitle parts alone and comes before the
    // comparison: with everything "Istanbul", city and state both become "İstanbul", which differs
    // from the title and stays once. The kind is osm_value, or type when that is missing or empty.
    const SuggestAnswerCase cases[] = {
        {"renamed parts differ from the untouched title; repeats dropped",
         "[" +
             feature(R"({"name": "Istanbul", "city": "Istanbul", "state": "Istanbul",
                         "country": "Turkey", "osm_value": "city", "type": "city"})",
                     "[28.9662187, 41.0091982]") +
             "]",
         R"([{"title": "Istanbul", "subtitle": "İstanbul, Türkiye", "name": "Istanbul, İstanbul, )"
         R"(Türkiye", "kind": "city", "lat": 41.0091982, "lon": 28.9662187}])"},
        {"street and house number as title, street not repeated",
         "[" + feature(R"({"street": "Bağdat Caddesi", "housenumber": "12", "district": "Kadıköy",
                         "city": "Istanbul", "country": "Turkey", "type": "house"})") +
             "]",
         R"([{"title": "Bağdat Caddesi 12", "subtitle": "Kadıköy, İstanbul, Türkiye", "name": )"
         R"("Bağdat Caddesi 12, Kadıköy, İstanbul, Türkiye", "kind": "house", "lat": 41.0, )"
         R"("lon": 29.0}])"},
        {"street of a named place goes into the subtitle; empty osm_value falls back",
         "[" + feature(R"({"name": "Moda Parkı", "street": "Moda Caddesi", "district": "Kadıköy",
                         "city": "Kadıköy", "osm_value": "", "type": "park"})") +
             "]",
         R"([{"title": "Moda Parkı", "subtitle": "Moda Caddesi, Kadıköy", "name": "Moda Parkı, )"
         R"(Moda Caddesi, Kadıköy", "kind": "park", "lat": 41.0, "lon": 29.0}])"},
        {"house number alone, street alone",
         "[" + feature(R"({"housenumber": "7", "city": "Izmir"})") + ", " +
             feature(R"({"street": "Kordon", "housenumber": ""})") + "]",
         R"([{"title": "7", "subtitle": "İzmir", "name": "7, İzmir", "kind": "", "lat": 41.0, )"
         R"("lon": 29.0}, {"title": "Kordon", "subtitle": "", "name": "Kordon", "kind": "", )"
         R"("lat": 41.0, "lon": 29.0}])"},
        {"city only", "[" + feature(R"({"city": "Bursa", "osm_value": "town"})") + "]",
         R"([{"title": "Bursa", "subtitle": "", "name": "Bursa", "kind": "town", "lat": 41.0, )"
         R"("lon": 29.0}])"},
        {"city only, renamed in the subtitle but never in the title",
         "[" + feature(R"({"city": "Istanbul", "country": "Turkey"})") + "]",
         R"([{"title": "Istanbul", "subtitle": "İstanbul, Türkiye", "name": "Istanbul, İstanbul, )"
         R"(Türkiye", "kind": "", "lat": 41.0, "lon": 29.0}])"},
        {"renaming is exact and case-sensitive",
         "[" + feature(R"({"name": "X", "city": "ISTANBUL", "country": "Turkey "})") + "]",
         R"([{"title": "X", "subtitle": "ISTANBUL, Turkey ", "name": "X, ISTANBUL, Turkey ", )"
         R"("kind": "", "lat": 41.0, "lon": 29.0}])"},
        {"a feature without any title is left out, the others keep their order",
         "[" + feature(R"({"name": "A"})") + ", " +
             feature(R"({"name": "", "street": "", "district": "Fatih", "country": "Turkey"})") +
             ", " + feature(R"({"name": "B"})", "[30, 40]") + "]",
         R"([{"title": "A", "subtitle": "", "name": "A", "kind": "", "lat": 41.0, "lon": 29.0}, )"
         R"({"title": "B", "subtitle": "", "name": "B", "kind": "", "lat": 40, "lon": 30}])"},
        {"null members read as missing",
         "[" + feature(R"({"name": null, "street": "Sahil Yolu", "city": null})") + "]",
         R"([{"title": "Sahil Yolu", "subtitle": "", "name": "Sahil Yolu", "kind": "", )"
         R"("lat": 41.0, "lon": 29.0}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeMapService photon(
            answer(200, R"({"type": "FeatureCollection", "features": )" + c.features + "}"));
        ServiceUrl url("YOLVARA_PHOTON_URL", photon.url());
        // The text comparison also shows that coordinates keep the service's notation: [30, 40]
        // comes back as 40 and 30, not as 40.0 and 30.0.
        EXPECT_EQ(dump(suggest("q", 41.0, 29.0)), c.expected);
    }
}

// One table serves all three services, so some bodies carry members that different services read.
// The 404 body is well-formed JSON with a display_name, which shows that the status alone rules it
// out. In the second body the byte C4 opens a two-byte UTF-8 sequence that the following quote
// breaks.
struct FailureCase {
    const char* label;
    int status;
    std::string body;
};

// Answers with nothing usable in them: they read as "nothing found".
const FailureCase REQUEST_FAILURES[] = {
    {"not found", 404, R"({"display_name": "x", "routes": []})"},
    {"body not UTF-8", 200, "{\"display_name\": \"\xC4\", \"features\": []}"},
    {"body not JSON", 200, "<html>busy</html>"},
    {"truncated JSON", 200, R"({"features": [)"},
    {"empty body", 200, ""},
};

TEST(Suggest, UnusableAnswersAndAnswersWithoutFeaturesGiveAnEmptyList) {
    for (const auto& c : REQUEST_FAILURES) {
        SCOPED_TRACE(c.label);
        FakeMapService photon(answer(c.status, c.body));
        ServiceUrl url("YOLVARA_PHOTON_URL", photon.url());
        EXPECT_EQ(suggest("q", std::nullopt, std::nullopt), Json::array());
    }
    // A missing features member and a null one both count as no results; a features member of
    // another type is an error, as the next test shows.
    for (const char* body : {R"({"type": "FeatureCollection"})", R"({"features": null})"}) {
        FakeMapService photon(answer(200, body));
        ServiceUrl url("YOLVARA_PHOTON_URL", photon.url());
        EXPECT_EQ(suggest("q", std::nullopt, std::nullopt), Json::array()) << body;
    }
}

TEST(Suggest, AnswersOutsideTheDocumentedShapeFailTheCall) {
    // Each body breaks one expectation: the root is an array, features is an object, properties
    // are missing, geometry is missing, a point has a single coordinate, or a name is a number.
    // One bad feature fails the whole call, unlike a feature without a title, which is just
    // skipped.
    const char* bodies[] = {
        R"([])",
        R"({"features": {"a": 1}})",
        R"({"features": [{"geometry": {"coordinates": [29, 41]}}]})",
        R"({"features": [{"properties": {"name": "A"}}]})",
        R"({"features": [{"properties": {"name": "A"}, "geometry": {"coordinates": [29]}}]})",
        R"({"features": [{"properties": {"name": 5}, "geometry": {"coordinates": [29, 41]}}]})",
    };
    for (const char* body : bodies) {
        FakeMapService photon(answer(200, body));
        ServiceUrl url("YOLVARA_PHOTON_URL", photon.url());
        EXPECT_THROW(suggest("q", std::nullopt, std::nullopt), UnexpectedAnswer) << body;
    }
}

TEST(Suggest, ConcurrentCallsEachGetTheirOwnAnswer) {
    // The fake echoes the query as the feature's name, so each title tells which request its
    // answer belongs to. The query is pasted into JSON unescaped, which works because the test
    // sends only plain words such as yer0.
    FakeMapService photon([](const httplib::Request& req, httplib::Response& res) {
        res.set_content(R"({"features": [)" +
                            feature(R"({"name": ")" + req.get_param_value("q") + R"("})") + "]}",
                        "application/json");
    });
    ServiceUrl url("YOLVARA_PHOTON_URL", photon.url());
    // Declared after the fake and the URL on purpose: futures from std::async wait for their
    // threads when destroyed, so even an early return from the ASSERT below ends the calls before
    // the variable is unset and the server goes.
    std::vector<std::future<Json>> results;
    for (int i = 0; i < 4; ++i) {
        // The async launch policy forces real threads; the default policy could defer the calls
        // and run them one after another inside get(). The index is captured by value because the
        // loop variable changes meanwhile.
        results.push_back(std::async(std::launch::async, [i] {
            return suggest("yer" + std::to_string(i), std::nullopt, std::nullopt);
        }));
    }
    for (int i = 0; i < 4; ++i) {
        // get() rethrows whatever the call threw in its thread, so a failed request fails the test
        // here.
        const Json r = results[static_cast<std::size_t>(i)].get();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]["title"], "yer" + std::to_string(i));
    }
}

// --- reverse ---------------------------------------------------------------

TEST(Reverse, SendsThePointInItsShortestFormAndReturnsTheDisplayName) {
    // Unlike suggest, with its five fixed decimals, reverse sends the shortest notation: 41.0 goes
    // out as 41, and 1e-7 as 1e-07.
    const struct {
        double lat, lon;
        std::string target;
    } cases[] = {
        {41.0, 29.0, "/reverse?lat=41&lon=29&format=jsonv2&zoom=16"},
        {40.99812, 29.0271, "/reverse?lat=40.99812&lon=29.0271&format=jsonv2&zoom=16"},
        {1e-7, -0.5, "/reverse?lat=1e-07&lon=-0.5&format=jsonv2&zoom=16"},
    };
    for (const auto& c : cases) {
        FakeMapService nominatim(answer(
            200, R"({"place_id": 1, "display_name": "Caferağa, Kadıköy, İstanbul, Türkiye"})"));
        ServiceUrl url("YOLVARA_NOMINATIM_URL", nominatim.url());
        EXPECT_EQ(reverse(c.lat, c.lon), "Caferağa, Kadıköy, İstanbul, Türkiye");
        const auto seen = nominatim.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, c.target);
        expect_service_headers(seen[0]);
    }
}

TEST(Reverse, GivesNothingWithoutAnAddress) {
    // Valid JSON that is not an object, or that has no usable display_name, gives null here.
    // Reverse does not raise UnexpectedAnswer for a root of the wrong type, as suggest and
    // plan_route do.
    for (const char* body : {R"({"error": "Unable to geocode"})", R"(["Kadıköy"])", R"("Kadıköy")",
                             R"({"display_name": null})"}) {
        FakeMapService nominatim(answer(200, body));
        ServiceUrl url("YOLVARA_NOMINATIM_URL", nominatim.url());
        EXPECT_EQ(reverse(41.0, 29.0), nullptr) << body;
    }
    for (const auto& c : REQUEST_FAILURES) {
        SCOPED_TRACE(c.label);
        FakeMapService nominatim(answer(c.status, c.body));
        ServiceUrl url("YOLVARA_NOMINATIM_URL", nominatim.url());
        EXPECT_EQ(reverse(41.0, 29.0), nullptr);
    }
}

// --- plan_route ------------------------------------------------------------

const Json TWO_POINTS = Json::parse("[[41.0082, 28.9784], [40.99812, 29.0271]]");

// An answer in the routing service's shape: three path points over two legs.
const char* ROUTE_ANSWER = R"({"code": "Ok", "routes": [{
    "geometry": {"type": "LineString", "coordinates": [[28.9784, 41.0082], [29.0, 41.0], [29.0271, 40.99812]]},
    "legs": [{"annotation": {"speed": [13.9]}, "distance": 10}, {"annotation": {"speed": [8]}}],
    "distance": 20, "duration": 3}], "waypoints": []})";

TEST(PlanRoute, ChoosesTheBasePathByProfileAndSendsLongitudeFirst) {
    // Profile names are matched exactly: "Walk" with a capital, an empty name and an unknown one
    // all fall back to the car path. Walking and running share the foot path.
    const struct {
        const char* profile;
        const char* base;
    } cases[] = {{"walk", "routed-foot"}, {"run", "routed-foot"}, {"bike", "routed-bike"},
                 {"car", "routed-car"},   {"", "routed-car"},     {"Walk", "routed-car"},
                 {"tram", "routed-car"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        FakeMapService osrm(answer(200, ROUTE_ANSWER));
        ServiceUrl url("YOLVARA_OSRM_URL", osrm.url());
        EXPECT_NE(plan_route(TWO_POINTS, c.profile), nullptr);
        const auto seen = osrm.requests();
        ASSERT_EQ(seen.size(), 1u);
        // Only the first path segment changes with the profile; "driving" stays in the path for
        // all of them. Points given as latitude and longitude are swapped and written with six
        // decimals, so [40.99812, 29.0271] becomes 29.027100,40.998120.
        EXPECT_EQ(seen[0].target, std::string("/") + c.base +
                                      "/route/v1/driving/28.978400,41.008200;29.027100,40.998120"
                                      "?overview=full&geometries=geojson&annotations=speed");
        expect_service_headers(seen[0]);
    }
}

TEST(PlanRoute, ReadsThePathLatitudeFirstAndTheSpeedsWhenTheyFitIt) {
    // Speeds belong to the stretches between path points, so three points need exactly two of
    // them. Joining the legs [13.9] and [8] gives two, which fit; one, three or none do not, and
    // the whole list then becomes null while the path is still returned.
    const struct {
        const char* label;
        std::string legs;
        std::string speeds;  // expected
    } cases[] = {
        {"speeds of all legs joined",
         R"([{"annotation": {"speed": [13.9]}}, {"annotation": {"speed": [8]}}])", "[13.9, 8]"},
        {"a leg without annotation or speed adds nothing",
         R"([{"annotation": {"speed": [13.9, 8]}}, {"distance": 0}, {"annotation": {"duration": [1]}}])",
         "[13.9, 8]"},
        {"too few speeds", R"([{"annotation": {"speed": [13.9]}}, {}])", "null"},
        {"too many speeds", R"([{"annotation": {"speed": [1, 2, 3]}}])", "null"},
        {"no legs", "[]", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeMapService osrm(
            answer(200, R"({"code": "Ok", "routes": [{"geometry": {"coordinates": )"
                        R"([[28.9784, 41.0082], [29, 41], [29.0271, 40.99812]]}, "legs": )" +
                            c.legs + "}]}"));
        ServiceUrl url("YOLVARA_OSRM_URL", osrm.url());
        // Each pair is swapped back to latitude first with its notation kept, so the service's
        // [29, 41] reads [41, 29] and not [41.0, 29.0].
        EXPECT_EQ(dump(plan_route(TWO_POINTS, "car")),
                  R"({"path": [[41.0082, 28.9784], [41, 29], [40.99812, 29.0271]], "speeds": )" +
                      c.speeds + "}");
    }
}

TEST(PlanRoute, UsesTheFirstTwoNumbersOfEachPoint) {
    FakeMapService osrm(answer(200, ROUTE_ANSWER));
    ServiceUrl url("YOLVARA_OSRM_URL", osrm.url());
    // A third number such as an altitude is accepted and ignored. The latitude -33.8688161 is
    // rounded to -33.868816 at six decimals.
    plan_route(Json::parse("[[41, 29, 120.5], [-33.8688161, 151.2, 0]]"), "bike");
    ASSERT_EQ(osrm.requests().size(), 1u);
    EXPECT_EQ(osrm.requests()[0].target,
              "/routed-bike/route/v1/driving/29.000000,41.000000;151.200000,-33.868816"
              "?overview=full&geometries=geojson&annotations=speed");
}

TEST(PlanRoute, GivesNothingWhenThereIsNoRoute) {
    // The code "Ok" does not make a route: with routes empty, missing or null, the result is null
    // rather than an error.
    for (const char* body : {R"({"code": "Ok", "routes": []})", R"({"code": "Ok"})",
                             R"({"code": "Ok", "routes": null})"}) {
        FakeMapService osrm(answer(200, body));
        ServiceUrl url("YOLVARA_OSRM_URL", osrm.url());
        EXPECT_EQ(plan_route(TWO_POINTS, "walk"), nullptr) << body;
    }
    for (const auto& c : REQUEST_FAILURES) {
        SCOPED_TRACE(c.label);
        FakeMapService osrm(answer(c.status, c.body));
        ServiceUrl url("YOLVARA_OSRM_URL", osrm.url());
        EXPECT_EQ(plan_route(TWO_POINTS, "walk"), nullptr);
    }
    // The service's own refusal of a route comes with a client error status.
    FakeMapService osrm(answer(400, R"({"code": "NoRoute", "message": "Impossible route"})"));
    ServiceUrl url("YOLVARA_OSRM_URL", osrm.url());
    // The 400 status already makes this "nothing found"; the body would give the same result,
    // having no routes either.
    EXPECT_EQ(plan_route(TWO_POINTS, "walk"), nullptr);
}

TEST(PlanRoute, MalformedPointsFailBeforeAnyRequest) {
    FakeMapService osrm(answer(200, ROUTE_ANSWER));
    ServiceUrl url("YOLVARA_OSRM_URL", osrm.url());
    // The points are, in turn, a string instead of a list, a pair with one number, a number
    // written as a string, a bare number in place of a pair, and a null coordinate. These are the
    // caller's mistakes, hence std::invalid_argument and not UnexpectedAnswer.
    for (const char* points : {R"("41,29")", R"([[41.0]])", R"([[41, 29], ["41", 29]])",
                               R"([[41, 29], 41])", R"([[41, 29], [null, 29]])"}) {
        EXPECT_THROW(plan_route(Json::parse(points), "car"), std::invalid_argument) << points;
    }
    // One fake serves all the cases, so an empty record here proves that none of them sent
    // anything, not even those whose first point was valid.
    EXPECT_TRUE(osrm.requests().empty());
}

TEST(PlanRoute, AnswersOutsideTheDocumentedShapeFailTheCall) {
    // Missing legs are an error, although an empty legs list is accepted and merely yields null
    // speeds. The other bodies have an array as root, an object for routes, no geometry, a point
    // with one coordinate, and a speed that is text.
    for (
        const char* body : {
            R"([{"routes": []}])",
            R"({"routes": {"a": 1}})",
            R"({"routes": [{"legs": []}]})",
            R"({"routes": [{"geometry": {"coordinates": [[29, 41]]}}]})",
            R"({"routes": [{"geometry": {"coordinates": [[29]]}, "legs": []}]})",
            R"({"routes": [{"geometry": {"coordinates": [[29, 41]]}, "legs": [{"annotation": {"speed": ["fast"]}}]}]})",
        }) {
        FakeMapService osrm(answer(200, body));
        ServiceUrl url("YOLVARA_OSRM_URL", osrm.url());
        EXPECT_THROW(plan_route(TWO_POINTS, "car"), UnexpectedAnswer) << body;
    }
}

// --- a service out of reach --------------------------------------------------

// The text of the ServiceUnreachable that `call` throws; nothing when it throws none.
std::optional<std::string> unreachable_text(const std::function<Json()>& call) {
    // Only ServiceUnreachable is turned into text; another exception passes through and fails the
    // calling test. The optional keeps "did not throw" apart from an empty message.
    try {
        call();
    } catch (const ServiceUnreachable& e) {
        return e.what();
    }
    return std::nullopt;
}

TEST(MapServices, AServiceOutOfReachFailsTheCallWithTheSentenceThePageShows) {
    // Each service has two sentences: one for when no HTTP answer could be had, which points to
    // the user's connection, and one for a server error status, which asks the user to try again
    // later.
    const struct {
        const char* variable;
        std::function<Json()> call;
        std::string no_answer;
        std::string server_error;
    } services[] = {
        {"YOLVARA_PHOTON_URL", [] { return suggest("Moda", 41.0, 29.0); },
         "Arama hizmetine ulaşılamadı. İnternet bağlantınızı denetleyin.",
         "Arama hizmeti şu an yanıt veremiyor. Biraz sonra yeniden deneyin."},
        {"YOLVARA_NOMINATIM_URL", [] { return reverse(41.0, 29.0); },
         "Adres hizmetine ulaşılamadı. İnternet bağlantınızı denetleyin.",
         "Adres hizmeti şu an yanıt veremiyor. Biraz sonra yeniden deneyin."},
        {"YOLVARA_OSRM_URL", [] { return plan_route(TWO_POINTS, "car"); },
         "Yol tarifi hizmetine ulaşılamadı. İnternet bağlantınızı denetleyin.",
         "Yol tarifi hizmeti şu an yanıt veremiyor. Biraz sonra yeniden deneyin."},
    };
    for (const auto& service : services) {
        SCOPED_TRACE(service.variable);
        {
            // The braces matter: each block ends its ServiceUrl before the next one sets the same
            // variable, so no destructor unsets an address still in use.
            ServiceUrl url(service.variable, closed_port_url());
            EXPECT_EQ(unreachable_text(service.call), service.no_answer) << "nothing listens";
        }
        {
            // A plain HTTP server where TLS is expected: the handshake fails.
            FakeMapService plain(answer(200, "{}"));
            // Swaps the scheme and keeps the fake's host and port, so the connection itself
            // succeeds and only the TLS handshake can fail. The page gets the same sentence as
            // when nothing listens.
            ServiceUrl url(service.variable,
                           "https://" + plain.url().substr(std::string("http://").size()));
            EXPECT_EQ(unreachable_text(service.call), service.no_answer) << "TLS";
        }
        // 500 and 599 are the two ends of the server error range. The body is valid JSON with
        // empty lists, which status 200 would turn into an ordinary empty result for search and
        // routing, so the status must be judged before the body.
        for (int status : {500, 502, 503, 599}) {
            FakeMapService failing(answer(status, R"({"features": [], "routes": []})"));
            ServiceUrl url(service.variable, failing.url());
            EXPECT_EQ(unreachable_text(service.call), service.server_error) << status;
        }
        // A client error status, such as the router's refusal, stays "nothing found".
        FakeMapService refusing(answer(499, R"({"code": "NoRoute"})"));
        // 499 is the last client error status, right below the range that counts as unreachable.
        ServiceUrl url(service.variable, refusing.url());
        EXPECT_EQ(unreachable_text(service.call), std::nullopt);
    }
}

// --- the shared request step ------------------------------------------------

TEST(HttpJson, AcceptsEverySuccessStatusAndRejectsTheRest) {
    // 299 is the upper end of the success range, so acceptance is not tied to 200 itself.
    for (int status : {200, 201, 203, 299}) {
        FakeMapService service(answer(status, R"({"a": [1, "ü"]})"));
        EXPECT_EQ(dump(_http_json(service.url() + "/x")), R"({"a": [1, "ü"]})") << status;
    }
    for (int status : {400, 404, 429, 500, 503}) {
        FakeMapService service(answer(status, R"({"a": 1})"));
        // EXPECT_THROW also accepts types derived from ServiceError, so this does not pin which
        // kind of error a status gives.
        EXPECT_THROW(_http_json(service.url() + "/x"), ServiceError) << status;
    }
}

TEST(HttpJson, ABodyThatIsNotJsonIsAServiceError) {
    // The last two are well-formed JSON numbers, but they lie beyond the range of a double, about
    // 1.8e308, and are refused instead of becoming infinity.
    for (const char* body : {"<html>busy</html>", R"({"features": [)", "", "[1e400]", "-1E999"}) {
        EXPECT_THROW(detail::_answer_json(body), ServiceError) << body;
    }
}

// The server holds its answer until the test lets it go, after the client
// has given up; the stall limit counts whole seconds, so these take about one.
TEST(HttpJson, TimesOutWaitingForTheAnswer) {
    std::promise<void> release;
    // A shared_future can be copied, which the handler needs: it is stored in a std::function, and
    // that requires a copyable callable.
    std::shared_future<void> released = release.get_future().share();
    FakeMapService service([released](const httplib::Request&, httplib::Response& res) {
        released.wait();
        res.set_content("{}", "application/json");
    });
    // A time-out leaves _http_json as http::HttpError, whereas a bad status or body is a
    // ServiceError.
    EXPECT_THROW(_http_json(service.url() + "/x", std::chrono::milliseconds(500)), http::HttpError);
    // The handler's thread stays blocked in wait() until this line, so it has to run before the
    // fake goes out of scope.
    release.set_value();
}

// The time-out rules each wait for data, not the whole answer: an answer that
// keeps coming in short steps is taken however long it takes in all, and one
// long pause fails it however much came before.
TEST(HttpJson, TimeOutAppliesToEachWaitForData) {
    // Builds a handler that sends its body one byte at a time. The pieces argument only sets how
    // many blanks pad the JSON: with 4, the body is 6 + 3 + 2 = 11 bytes.
    const auto trickle = [](std::chrono::milliseconds pause, int pieces) {
        return [pause, pieces](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/json", [pause, pieces](size_t offset, httplib::DataSink& sink) {
                    const std::string body = R"({"a": )" + std::string(pieces - 1, ' ') + "1}";
                    // The first byte goes out at once and each later one after a pause, so 11
                    // bytes make ten pauses of 300 ms, about 3 s in all.
                    if (offset > 0) std::this_thread::sleep_for(pause);
                    // The server calls the provider again with offset advanced by the bytes
                    // already written, so writing a single byte per call walks through the body.
                    sink.write(body.data() + offset, 1);
                    // done() has to come with the last byte; without it the chunked answer would
                    // never end and the provider would be called with an offset past the body.
                    if (offset + 1 == body.size()) sink.done();
                    return true;
                });
        };
    };
    // 300 ms pauses for about 3 s under a 1 s time-out: taken.
    {
        FakeMapService service(trickle(std::chrono::milliseconds(300), 4));
        // No single wait exceeds 0.3 s, so the 1 s limit is not reached although the total is
        // three times that. The padding blanks vanish when the parsed value is dumped again.
        EXPECT_EQ(dump(_http_json(service.url() + "/x", std::chrono::seconds(1))), R"({"a": 1})");
    }
    // Half the answer at once, then a 3 s pause under a 1 s time-out: failed.
    {
        FakeMapService service([](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/json", [](size_t offset, httplib::DataSink& sink) {
                    // The first call sends 4 of the 8 bytes. The second call, with offset 4,
                    // sleeps for 3 s before sending the rest, so the client's wait breaks the 1 s
                    // limit in the middle of the body.
                    if (offset == 0) return sink.write(R"({"a")", 4);
                    std::this_thread::sleep_for(std::chrono::seconds(3));
                    sink.write(": 1}", 4);
                    sink.done();
                    return true;
                });
        });
        EXPECT_THROW(_http_json(service.url() + "/x", std::chrono::seconds(1)), http::HttpError);
    }
}

// The status line and headers arrive, then the body does not.
TEST(HttpJson, TimesOutWaitingForTheBody) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    FakeMapService service([released](const httplib::Request&, httplib::Response& res) {
        // With a chunked provider the server sends the status line and headers once the handler
        // returns, and only then asks for data. In the earlier test the handler itself blocks, so
        // there not even the status line arrives. The provider holds its own copy of the future
        // because it outlives the handler's call.
        res.set_chunked_content_provider("application/json",
                                         [released](size_t, httplib::DataSink& sink) {
                                             released.wait();
                                             sink.write("{}", 2);
                                             sink.done();
                                             return true;
                                         });
    });
    EXPECT_THROW(_http_json(service.url() + "/x", std::chrono::milliseconds(500)), http::HttpError);
    // As before, this lets the blocked provider finish before the fake is destroyed.
    release.set_value();
}

}  // namespace
}  // namespace yolvara::api
