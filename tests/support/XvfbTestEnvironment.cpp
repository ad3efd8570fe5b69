/*
 * Builds the private display, the optional bus and the application in the order they depend on
 * each other, and takes them down in reverse. A missing display fails SetUp, while a bus that
 * cannot start only leaves its reason behind for the tests to read. What was started is copied
 * into one shared record, which the free functions at the end return by reference.
 */
#include "support/XvfbTestEnvironment.hpp"

#include <QCoreApplication>

#include <cstdlib>
#include <exception>
#include <map>

#include "support/SessionBus.hpp"
#include "support/XvfbServer.hpp"

namespace testsupport {
namespace {

// What the running environment set up, for the accessors below.
struct Published {
    std::string displayName;
    std::string busAddress;
    std::string busProblem = "not started";
};

Published& published() {
    static Published instance;
    return instance;
}

}  // namespace

XvfbTestEnvironment::XvfbTestEnvironment(Options options) : options_(std::move(options)) {}

XvfbTestEnvironment::~XvfbTestEnvironment() = default;

void XvfbTestEnvironment::SetUp() {
    try {
        server_ = std::make_unique<XvfbServer>();
    } catch (const std::exception& error) {
        // GTEST_FAIL returns from SetUp, so the record and the process environment stay as they
        // were.
        GTEST_FAIL() << "cannot start the test X server: " << error.what();
    }
    Published& state = published();
    state.displayName = server_->displayName();

    if (options_.sessionBus) {
        try {
            bus_ = std::make_unique<SessionBus>(std::map<std::string, std::string>{{"DISPLAY", state.displayName}});
            state.busAddress = bus_->address();
            state.busProblem.clear();
        } catch (const std::exception& error) {
            state.busProblem = error.what();
        }
    }

    // Libraries find the display and the buses only through the environment, and the
    // children inherit it: set here, before any thread exists.
    if (options_.exportDisplay)
        setenv("DISPLAY", state.displayName.c_str(), 1);
    else
        unsetenv("DISPLAY");
    unsetenv("AT_SPI_BUS_ADDRESS");
    if (bus_)
        setenv("DBUS_SESSION_BUS_ADDRESS", state.busAddress.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");

    if (options_.application) application_ = options_.application();
}

void XvfbTestEnvironment::TearDown() {
    application_.reset();
    bus_.reset();
    server_.reset();
    // Assigns to the record in place: references handed out earlier stay valid but now read as
    // empty, with the problem back at "not started".
    published() = Published{};
}

const std::string& testDisplayName() { return published().displayName; }
const std::string& testSessionBus() { return published().busAddress; }
const std::string& testSessionBusProblem() { return published().busProblem; }

}  // namespace testsupport
