# The client facade: accounts, contact cards, client frames, the sealed client pickle and
# username resolution, in the same target as the transport.
target_sources(orvalin_client PRIVATE
  src/facade/client.cpp
  src/facade/contact_card.cpp
  src/facade/frame.cpp
  src/facade/pickle.cpp
  src/facade/resolve.cpp
  src/facade/snapshot.cpp
)
target_link_libraries(orvalin_client
  PUBLIC orvalin::session orvalin::keys orvalin::message orvalin::platform::json
         orvalin::platform::crypto
  PRIVATE orvalin::kt orvalin::platform::keydir)

orvalin_add_test(orvalin_client_facade_tests
  SOURCES tests/fake_transport.cpp tests/client_test.cpp tests/frame_test.cpp
          tests/pickle_test.cpp tests/resolve_test.cpp
  LINK orvalin::client orvalin::kt orvalin::platform::keydir)

# Scenarios through the real relay.
orvalin_add_test(orvalin_client_facade_scenario_tests E2E RELAY
  SOURCES tests/scenario_test.cpp
  LINK orvalin::client orvalin_e2e_relay)

orvalin_add_fuzzer(orvalin_client_frame_fuzz
  SOURCES fuzz/client_frame_fuzz.cpp tests/fake_transport.cpp LINK orvalin::client
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/client_frame)
orvalin_add_fuzzer(orvalin_client_contact_card_fuzz
  SOURCES fuzz/contact_card_fuzz.cpp LINK orvalin::client
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/contact_card)
orvalin_add_fuzzer(orvalin_client_pickle_fuzz
  SOURCES fuzz/client_pickle_fuzz.cpp LINK orvalin::client
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/client_pickle)

# Rewrites the seed corpora above after a format change; built on request.
if(NOT ORVALIN_FUZZ)
  add_executable(orvalin_client_facade_fuzz_seeds EXCLUDE_FROM_ALL fuzz/write_seeds.cpp)
  target_link_libraries(orvalin_client_facade_fuzz_seeds PRIVATE orvalin::client)
endif()
