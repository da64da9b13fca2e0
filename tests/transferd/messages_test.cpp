// The plain daemon records against the service's message descriptions.
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "transferd.pb.h"
#include "transferd/convert.hpp"
#include "transferd/messages.hpp"

namespace api = transferd::api;
namespace msg = transferd::msg;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {

// Sets every field of the message (and of nested messages) to a value of its own, two elements in
// each repeated field; a one-of keeps its last member.
void fill(Message& m, int& counter) {
    // Fields are reached through the descriptor and reflection, so a field added to a message is
    // filled with no change here. Nested calls share the counter, so numbers keep rising across
    // levels and two swapped fields of one type hold different values, booleans apart.
    const auto* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const auto* f = d->field(i);
        const int times = f->is_repeated() ? 2 : 1;
        for (int k = 0; k < times; ++k) {
            const int v = ++counter;
            switch (f->cpp_type()) {
                case FieldDescriptor::CPPTYPE_INT32:
                    // The sign is part of the test: a counter of 3 is stored as -3, so a
                    // conversion that loses the sign changes the bytes.
                    f->is_repeated() ? r->AddInt32(&m, f, -v) : r->SetInt32(&m, f, -v);
                    break;
                case FieldDescriptor::CPPTYPE_UINT32:
                    f->is_repeated() ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
                    break;
                case FieldDescriptor::CPPTYPE_UINT64:
                    // The value lies above the 32-bit range, so a member narrowed to 32 bits would
                    // lose its high part and fail the comparison.
                    f->is_repeated() ? r->AddUInt64(&m, f, 1000000000000ull + v) : r->SetUInt64(&m, f, 1000000000000ull + v);
                    break;
                case FieldDescriptor::CPPTYPE_BOOL:
                    f->is_repeated() ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
                    break;
                case FieldDescriptor::CPPTYPE_STRING:
                    f->is_repeated() ? r->AddString(&m, f, "s" + std::to_string(v)) : r->SetString(&m, f, "s" + std::to_string(v));
                    break;
                case FieldDescriptor::CPPTYPE_MESSAGE:
                    // Both calls return a message owned by m, which the recursion fills in place.
                    // MutableMessage also marks the field as present.
                    fill(f->is_repeated() ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), counter);
                    break;
                default:
                    // FAIL returns from this call only: an enclosing fill goes on with its next
                    // field, but the test is already marked as failed.
                    FAIL() << "field type not used by the service: " << f->full_name();
            }
        }
    }
}

// Compares serialised bytes instead of single fields, so whatever either conversion drops or
// alters shows up without a list of fields to keep up to date.
template <class Api, class Plain>
void round_trip() {
    Api original;
    int counter = 0;
    fill(original, counter);
    const Plain plain = transferd::convert::from_api<Plain>(original);
    const Api back = transferd::convert::to_api<Api>(plain);
    EXPECT_EQ(back.SerializeAsString(), original.SerializeAsString()) << Api::descriptor()->name();
    // An empty message stays empty: no nested message appears from nowhere.
    EXPECT_EQ(transferd::convert::to_api<Api>(Plain{}).ByteSizeLong(), 0u) << Api::descriptor()->name();
}

// The pairs are listed by hand, so a new message needs a line here as well as its struct in the
// header.
TEST(Messages, EveryRecordRoundTripsEveryField) {
    round_trip<api::StartTransferRequest, msg::StartTransferRequest>();
    round_trip<api::StartTransferResponse, msg::StartTransferResponse>();
    round_trip<api::StopTransferRequest, msg::StopTransferRequest>();
    round_trip<api::StopTransferResponse, msg::StopTransferResponse>();
    round_trip<api::TransferModificationRequest, msg::TransferModificationRequest>();
    round_trip<api::TransferModificationResponse, msg::TransferModificationResponse>();
    round_trip<api::MonitorTransfersRequest, msg::MonitorTransfersRequest>();
    round_trip<api::TransferResponse, msg::TransferResponse>();
    round_trip<api::PeerCheckRequest, msg::PeerCheckRequest>();
    round_trip<api::PeerCheckResponse, msg::PeerCheckResponse>();
}

// Member i of each record carries the name of field i of its message, so a record matches its
// message by name and not only by position and type.
TEST(Messages, MemberNamesFollowTheService) {
    // Member names do not exist at run time, so the header is read as source text from the tree
    // this variable points to. If the file cannot be opened, the text is empty and the count at
    // the end fails.
    const char* root = std::getenv("OV_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    std::ifstream in(std::string(root) + "/src/transferd/messages.hpp");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // A body ends at the first closing brace, so a record has to stay a flat list of members, with
    // defaults written as " = value" and not in braces.
    const std::regex block(R"(struct (\w+) \{([^}]*)\};)");
    // Takes the last word before the semicolon or the default: "int code = 0;" gives "code". The
    // default is consumed by the match, otherwise its "0;" would be taken for another member.
    const std::regex member(R"(\s(\w+)(?: = [^;]+)?;)");
    int structs = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) {
        const std::string name = (*it)[1];
        const std::string body = (*it)[2];
        // TransferResponse serves only as a way to the descriptor of the whole file, where the
        // message is looked up by the name of the struct.
        const auto* d = api::TransferResponse::descriptor()->file()->FindMessageTypeByName(name);
        ASSERT_NE(d, nullptr) << name;
        std::vector<std::string> members;
        for (std::sregex_iterator m(body.begin(), body.end(), member); m != std::sregex_iterator(); ++m)
            members.push_back((*m)[1]);
        std::vector<std::string> fields;
        for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i)->name());
        // Vectors compare element by element, so a changed order fails just as a changed name
        // does.
        EXPECT_EQ(members, fields) << name;
        ++structs;
    }
    // The loop catches a struct without a message; this count catches a message without a struct,
    // and patterns that matched nothing.
    EXPECT_EQ(structs, api::TransferResponse::descriptor()->file()->message_type_count());
}

}  // namespace
