# Unity builds (TV_UNITY): each target's sources are compiled a batch at a
# time as one translation unit, so the standard library, test framework and
# sanitizer instrumentation of shared inline code are compiled once a batch
# instead of once a file. CI builds this way (scripts/test.sh); a developer's
# build compiles file by file, which rebuilds less after a change.
#
# Files listed here define file-local helpers under names that another file
# of the same target also uses (or hold a type of their own in a class of a
# shared header); they are compiled on their own. A new clash shows up as a
# redefinition error in the unity build only: add the file here.
set(TV_UNITY_SKIP
  cmd/tarnvex/enroll.cc
  cmd/tarnvex/enroll_test.cc
  cmd/tarnvex/install.cc
  cmd/tarnvex/openvpn.cc
  cmd/tarnvex/wireguard.cc
  internal/enrollment/invitation_code.cc
  internal/enrollment/invitation_robustness_test.cc
  internal/enrollment/invitation_service.cc
  internal/netif/netns_test.cc
  internal/profile/installed_profile_test.cc
  internal/profile/network_access.cc
  internal/profile/policy.cc
  internal/profile/policy_release.cc
  internal/profile/profile_settings_test.cc
  internal/profile/resource_catalog.cc
  internal/profile/resource_catalog_test.cc
  internal/profile/runtime_config.cc
  internal/profile/runtime_config_test.cc
  internal/quic/shim.cc
  internal/runtimeupgrade/runtime_upgrade_transaction.cc
  internal/runtimeupgrade/runtime_upgrade_windows.cc
  internal/scm/daemon_test.cc
  internal/scm/fake.cc
  internal/tunnel/pump.cc
  internal/tunnel/session_pump_test.cc
  internal/tunnel/session_test.cc
  internal/vpn/engine_service.cc
  internal/vpn/enrollment_service.cc
  internal/vpn/install_checks_test.cc
  internal/vpn/install_prepare.cc
  internal/vpn/install_removal.cc
  internal/vpn/manager_test.cc
  internal/vpn/policy_delivery.cc
  internal/vpn/prepared_manager.cc
  internal/vpndesktop/app_test.cc
  internal/vpndesktop/client_update.cc
  internal/vpndesktop/client_update_test.cc
  internal/vpndesktop/enrollment_e2e_test.cc
  internal/vpndesktop/resources.cc
  internal/vpndesktop/resources_test.cc
  internal/vpndesktop/route_table.cc
  internal/vpndesktop/runtime_update.cc
  internal/vpndesktop/runtime_update_e2e_test.cc
  internal/vpndesktop/runtime_update_test.cc
  internal/vpndesktop/settings_test.cc
  internal/vpndesktop/testing/testutil.cc
  internal/vpndesktop/wireguard_install.cc
  internal/vpndesktop/wireguard_test.cc
  internal/webview/tray.cc
  internal/wgclient/e2e_test.cc
  internal/wgclient/manager.cc
  internal/wgclient/routes.cc
  internal/windowssecurity/acl_test.cc
)

function(tv_unity_skip)
  foreach(file IN LISTS TV_UNITY_SKIP)
    # Source properties belong to the folder whose CMakeLists.txt uses the
    # file: the nearest one above it.
    get_filename_component(dir "${CMAKE_SOURCE_DIR}/${file}" DIRECTORY)
    while(NOT EXISTS "${dir}/CMakeLists.txt")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
    if(EXISTS "${CMAKE_SOURCE_DIR}/${file}")
      set_source_files_properties("${CMAKE_SOURCE_DIR}/${file}" DIRECTORY "${dir}"
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
