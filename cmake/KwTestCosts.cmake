# Read by CTest (not by CMake) in every folder with a GoogleTest binary, after its suites are
# added. CTest starts the tests of highest cost first; without it, a fresh build folder runs them
# in the order they are listed, and a long suite listed late runs on alone at the end while the
# other cores idle. The costs are rough seconds on a loaded machine. Once a run has finished,
# CTest keeps the measured times (Testing/Temporary/CTestCostData.txt) and orders by those.
# Names not in the folder at hand are passed over.
set_tests_properties(ThreeDevices ApplyConvergence PROPERTIES COST 500)
set_tests_properties(PairFrameCodecTest PROPERTIES COST 130)
set_tests_properties(Spake2InteropTest JsInterop BridgeServerTest RelaySyncCommands P2pNamespaces PROPERTIES COST 60)
set_tests_properties(CborInterop RelayPairingRoadTest BreachCheck PROPERTIES COST 40)
# Suites of half a minute to two minutes on two cores: without a cost they would start among the
# last and run on alone at the end.
set_tests_properties(RelayClientTest PROPERTIES COST 110)
set_tests_properties(LifecycleCrashTest PROPERTIES COST 70)
# Plants a folder of 400,000 files and syncs two devices beside it: over a minute under the
# sanitizers.
set_tests_properties(ApprovalFloodTest PROPERTIES COST 90)
set_tests_properties(HostilePeer PROPERTIES COST 50)
# Pull replies of tens of megabytes through the relay double, read under the sanitizers.
set_tests_properties(RelayAuditVolume TokenHolderPushes/RelayBoundTest PROPERTIES COST 80)
set_tests_properties(MeshConvergence PROPERTIES COST 40)
set_tests_properties(Registration SecretBytesTest PROPERTIES COST 30)
set_tests_properties(EntryCommands SearchIndexDifferential KdfTest PwgenTest PROPERTIES COST 20)
# The suites that take minutes of CPU: beside a full parallel run on a loaded machine they get a
# fraction of a core and can pass the suite's default 900 s bound without hanging. The bound
# only tells a hang from a slow machine.
set_tests_properties(ThreeDevices ApplyConvergence RelayClientTest LifecycleCrashTest PROPERTIES TIMEOUT 1800)
