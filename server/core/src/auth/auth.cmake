# Authentication and sessions of kvqServerCore (included from the folder's
# CMakeLists.txt after kvq_core_lib is defined).
find_package(Threads REQUIRED)
find_library(KVQ_LDAP_LIB ldap REQUIRED)
find_library(KVQ_LBER_LIB lber REQUIRED)

set(KVQ_AUTH_DIR ${CMAKE_CURRENT_LIST_DIR})
# Stored password hashes; the launcher links it too (--hash-password).
add_library(kvq_password STATIC ${KVQ_AUTH_DIR}/password.cpp)
target_include_directories(kvq_password PUBLIC ${KVQ_AUTH_DIR}/..)
target_link_libraries(kvq_password PUBLIC OpenSSL::Crypto)
target_link_libraries(kvq_core_lib PUBLIC kvq_password ${KVQ_LDAP_LIB} ${KVQ_LBER_LIB})

# Local directory server of the tests (scripts/slapd.sh): started before the
# first test that requires the fixture "slapd", stopped after the last one
# when this run started it.
add_test(NAME slapd_start COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/slapd.sh lease)
set_tests_properties(slapd_start PROPERTIES FIXTURES_SETUP slapd TIMEOUT 120)
add_test(NAME slapd_stop COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/slapd.sh release)
set_tests_properties(slapd_stop PROPERTIES FIXTURES_CLEANUP slapd TIMEOUT 60)

# C++ tests of the LDAP helpers and the password hashes.
vk_add_gtest(kvq_auth_tests tests/auth LIBS kvq_core_lib pybind11::embed PROPERTIES FIXTURES_REQUIRED slapd)
target_compile_definitions(kvq_auth_tests PRIVATE KVQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Module tests: directory login against slapd, sessions and logins against
# MariaDB.
vk_add_pytests(core_auth server/core/tests/auth FIXTURES mariadb slapd)

# Cost of the password check (not part of ctest): build target kvq_auth_bench.
add_executable(kvq_auth_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/server/core/bench/auth_bench.cpp)
target_link_libraries(kvq_auth_bench PRIVATE kvq_core_lib pybind11::embed)

# Reference of the login benchmark for directory users (not part of ctest):
# the directory exchange of a login with bare libldap calls, build target
# kvq_bind_bench.
# The filter escaping and base DN come from the login's own LDAP helpers,
# compiled in alone (they need nothing but libldap).
add_executable(kvq_bind_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/server/core/bench/bind_bench.cpp
  ${KVQ_AUTH_DIR}/ldapconn.cpp)
target_include_directories(kvq_bind_bench PRIVATE ${KVQ_AUTH_DIR}/..)
target_link_libraries(kvq_bind_bench PRIVATE ${KVQ_LDAP_LIB} ${KVQ_LBER_LIB} Threads::Threads)
