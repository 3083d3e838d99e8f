# The local run's configuration, sourced by scripts/run and by the window test that checks the
# local run end to end (ui/web/tests/window/localRun.client-port.test.ts), so both run the client
# the same way.

# The package host the stand-in's release names; the client reaches it at the stand-in (its
# server certificate names it too).
LOCAL_RUN_UPDATE_HOST=downloads.lanfan.test

# local_run_install_resources BUILD_DIR RESOURCES_DIR: the runtime bundle's stand-ins where an
# installation keeps them: the kernel with its libraries (cores/) and the background service's
# components with the legacy cleanup tool (windows-tun/). The client checks the kernel and the
# components against the digests recorded when they were built, so each run replaces them.
local_run_install_resources() {
  local build=$1 resources=$2 folder file
  for folder in cores windows-tun; do
    mkdir -p "$resources/$folder"
    for file in "$build/resources/$folder"/*; do
      [[ -f $file ]] || continue
      install -m 0755 "$file" "$resources/$folder/$(basename "$file").new"
      mv -f "$resources/$folder/$(basename "$file").new" "$resources/$folder/$(basename "$file")"
    done
  done
}

# local_run_operator_arguments: the operator stand-in's options besides its port and directory,
# one a line. Its release 3.0.4 downloads the signed installer package from the stand-in itself.
local_run_operator_arguments() {
  printf '%s\n' --release \
    "{\"signature\":\"installer.exe\",\"package\":\"installer.exe\",\"host\":\"$LOCAL_RUN_UPDATE_HOST\"}"
}

# local_run_client_arguments ORIGIN CA_DIR FIXTURES_DIR: the local run's build's options for the
# stand-in at ORIGIN (https://127.0.0.1:PORT) with its authority in CA_DIR and the update fixtures
# in FIXTURES_DIR, one a line: the backend trusts the authority and the page the server's
# certificate; the latency tests fetch the stand-in's check (in plain HTTP on its port: the
# kernel trusts only the system's authorities) and the rules its GEOIP lists; update packages are
# verified with the fixtures' key and fetched from the stand-in.
local_run_client_arguments() {
  local origin=$1 ca_dir=$2 fixtures=$3
  printf '%s\n' --operator-ca "$ca_dir/ca.crt" --operator-certificate "$ca_dir/server.crt" \
    --latency-check-url "http://${origin#https://}/generate_204" --geoip-base "$origin/geoip/" \
    --updater-key-file "$fixtures/test.pub.b64" --update-host "$LOCAL_RUN_UPDATE_HOST"
}
