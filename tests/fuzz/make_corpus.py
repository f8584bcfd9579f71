#!/usr/bin/env python3
"""Writes the seed corpus of every harness into corpus/<name>/.

Run from anywhere; the files are committed, so the replay tests need no Python. Seeds are
small on purpose: valid forms the fuzzer can mutate, plus the malformed ones that once
went wrong (kept so that the replay test checks them on every build).
"""
import io
import json
import os
import struct
import tarfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = b"0123456789abcdef"  # the key the settings harness decodes with


def put(harness, name, data):
    folder = os.path.join(HERE, "corpus", harness)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    assert len(data) <= 16 * 1024, (harness, name)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def raw_deflate(data, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in entries:
            if name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, data)
    return buf.getvalue()


def zip_with_link(name, target):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        info = zipfile.ZipInfo(name)
        info.create_system = 3
        info.external_attr = (0o120777 << 16)
        z.writestr(info, target)
    return buf.getvalue()


def tar_bytes(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def tar_file(name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    return info, data


def tar_link(name, target, kind):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    return info, None


def manifest():
    good = {
        "manifest_version": "7",
        "run_path": "system/game.exe",
        "files": [
            {"path": "system/game.exe", "size": 12, "sha256": "a" * 64, "mtime": 1700000000.5},
            {"path": "data/big.pak", "size": 1e6, "sha256": "b" * 64, "compressed_size": 4000,
             "compressed_sha256": "c" * 64, "remote_path": "files/data/big.pak.z"},
            {"path": "old.dll", "size": 0, "sha256": "d" * 64, "action": "delete"},
            {"path": "user.ini", "size": 3, "sha256": "e" * 64, "skip_if_exists": True},
        ],
        "options": {"hd": {"source": "options/hd.zip", "extract": "textures"}},
        "client_settings": {"salvation": [
            {"id": "lang", "type": "choice", "label_key": "lbl_lang", "follow_launcher": True,
             "launcher_language_map": {"en": "english"},
             "choices": [{"value": "english", "label_key": "l_en", "option": "hd"}]},
            {"id": "hd", "type": "bool", "default_bool": True, "enabled_option": "hd"}]},
    }
    put("manifest", "valid.json", json.dumps(good, indent=1))
    put("manifest", "climbing_paths.json", json.dumps({"files": [
        {"path": "../evil", "size": 1, "sha256": "a" * 64},
        {"path": "/etc/x", "size": 1, "sha256": "a" * 64},
        {"path": "C:\\x", "size": 1, "sha256": "a" * 64},
        {"path": "a\\..\\..\\b", "size": 1, "sha256": "a" * 64}]}))
    put("manifest", "wrong_types.json",
        '{"files":[{"path":"a","size":true,"sha256":"x"}],"run_path":5}')
    put("manifest", "huge_numbers.json",
        '{"files":[{"path":"a","size":1e400,"sha256":"x","compressed_size":-1e300,"mtime":1e308},'
        '{"path":"b","size":-5,"sha256":"x","compressed_size":18446744073709551615}]}')
    put("manifest", "truncated.json", '{"files":[{"path":"a","si')
    put("manifest", "not_object.json", "[1,2,3]")
    put("manifest", "chunk_lists.json", json.dumps({"files": [
        {"path": "a.pak", "size": 9000000, "sha256": "a" * 64, "chunk_list_size": 5680, "chunk_list_sha256": "f" * 64},
        {"path": "b.pak", "size": 1, "sha256": "a" * 64, "chunk_list_size": 81, "chunk_list_sha256": "f" * 64},
        {"path": "c.pak", "size": 1, "sha256": "a" * 64, "chunk_list_sha256": "f" * 64}]}))


def settings():
    plain = json.dumps({"patch_url": "https://patch.example", "patch_mirror_urls": ["https://m.example", 5],
                        "remote_debug_enabled": False, "remote_debug_log_url": "",
                        "social_urls": {"forum": "https://f.example", "bad": 1},
                        "update_public_key": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}).encode()
    scrambled = bytes(b ^ KEY[i % len(KEY)] for i, b in enumerate(plain))
    put("settings", "valid.bin", scrambled.hex() + "\n")
    put("settings", "upper_odd.bin", "  " + scrambled.hex().upper()[:-1] + " trailing words")
    put("settings", "plain.json", plain)
    put("settings", "bad_types.json", '{"patch_url":1,"remote_debug_enabled":"yes"}')
    put("settings", "not_hex.bin", "zz11")
    put("settings", "empty.bin", "")


def launcher_config():
    cfg = {"language": "es", "selected_modern_client": "modern2",
           "launcher_preferred_base_url": "https://m.example", "launcher_update_retry_count": 1,
           "clients": {"classic": {"install_path": "./Classic", "version": "3", "custom_settings":
                                   {"classic_language": "spanish", "borderless": True}},
                       "modern2": {"install_path": "./M", "last_run_check": 12},
                       "odd": {"custom_settings": [1, 2], "last_run_check": "soon"}}}
    put("launcher_config", "valid.json", json.dumps(cfg, indent=1))
    put("launcher_config", "wrong_types.json",
        '{"language":5,"clients":{"classic":{"install_path":7,"custom_settings":"x",'
        '"classic_borderless":"no","last_run_check":1e300,"preferred_patch_base_url_set_at":-1e300}}}')
    put("launcher_config", "trailing.json", '{"language":"en"} garbage')
    put("launcher_config", "not_object.json", '"text"')
    put("launcher_config", "deep.json", '{"a":' + "[" * 8000 + "]" * 8000 + "}")


def file_hash_cache():
    entry = {"size": 27, "mtime": 133000000000000000, "sha256": "0" * 64}
    put("file_hash_cache", "valid.json", json.dumps(
        {"complete": True, "install_path": "/hv-fuzz-install", "entries": {"file.bin": entry, "a/b": entry}},
        separators=(",", ":"), sort_keys=True))
    put("file_hash_cache", "wrong_types.json", json.dumps(
        {"complete": "yes", "install_path": "/hv-fuzz-install", "entries": {
            "f1": {"size": -1, "mtime": 1.5, "sha256": 3}, "f2": [1], "f3": {"size": 1e30, "mtime": -5},
            "f4": {"size": 18446744073709551615, "mtime": 18446744073709551615, "sha256": "x"}}}))
    put("file_hash_cache", "other_install.json", '{"install_path":"/elsewhere","entries":{"a":{}}}')
    put("file_hash_cache", "deep.json", '{"install_path":"/hv-fuzz-install","entries":{"k":' + "[" * 8000 + "]" * 8000 + "}}")
    put("file_hash_cache", "broken.json", '{"install_path":"/hv-fuzz-install","entries":{')


def language_file():
    put("language_file", "valid.json", json.dumps({"btn_play": "Jugar", "status_ready": "Listo", "x": "é ü 中"}))
    put("language_file", "non_string.json", '{"a":"A","b":2,"c":"C"}')
    put("language_file", "escapes.json", '{"btn_play":"\\u0000\\ud83d\\ude00","k":"\\ud800"}')
    put("language_file", "trailing.json", '{"a":"b"}{"c":')
    put("language_file", "array.json", '["btn_play"]')


def launcher_version():
    put("launcher_version", "valid.json", json.dumps({
        "version": "1.0.186.0", "launcher_url": "/launcher/launcher_update.zip", "sha256": "a" * 64,
        "signature": "A" * 86 + "=="}))
    put("launcher_version", "absolute_url.json", json.dumps({
        "version": "2", "launcher_url": "https://b.example/launcher/pkg.zip", "sha256": "A" * 64,
        "signature": "", "public_key": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}))
    put("launcher_version", "bad_base64.json", json.dumps({
        "version": "2", "launcher_url": "\\\\x", "sha256": "zz", "signature": "QQ=", "public_key": "QR=="}))
    put("launcher_version", "wrong_types.json", '{"version":2,"launcher_url":[],"sha256":null}')
    put("launcher_version", "base64.txt", "SGVsbG8=")


def inflate():
    text = b"client file contents " * 40
    put("inflate", "valid.bin", struct.pack(">H", (len(text) + 15) // 16) + raw_deflate(text))
    put("inflate", "too_long.bin", struct.pack(">H", 1) + raw_deflate(b"x" * 4000))
    put("inflate", "truncated.bin", struct.pack(">H", 100) + raw_deflate(text)[:-6])
    put("inflate", "zlib_wrapped.bin", struct.pack(">H", 100) + zlib.compress(text))
    put("inflate", "stored_trailing.bin", struct.pack(">H", 1) + raw_deflate(b"ab", 0) + b"trailing")
    put("inflate", "empty_stream.bin", b"\x00\x10")
    # Top bit: the harness compresses the plain rest itself.
    put("inflate", "plain_fits.bin", b"\x80\x40" + text)
    put("inflate", "plain_too_long.bin", b"\x80\x01" + text)
    put("inflate", "plain_empty.bin", b"\x80\x00")


def zip_extract():
    put("zip_extract", "valid.zip", zip_bytes([("dir/", b""), ("dir/a.txt", b"hello"), ("b.bin", b"\x00" * 100)]))
    put("zip_extract", "stored.zip", zip_bytes([("s.txt", b"stored")], zipfile.ZIP_STORED))
    put("zip_extract", "climbing.zip", zip_bytes([("ok.txt", b"1"), ("../../escape.txt", b"2")]))
    put("zip_extract", "absolute.zip", zip_bytes([("/tmp/hv-fuzz-absolute.txt", b"x")]))
    put("zip_extract", "backslash.zip", zip_bytes([("a\\..\\..\\escape.txt", b"x")]))
    put("zip_extract", "symlink.zip", zip_with_link("link", "../../outside"))
    put("zip_extract", "tar_links.tar", tar_bytes([tar_file("f.txt", b"data"),
                                                  tar_link("hard", "f.txt", tarfile.LNKTYPE),
                                                  tar_link("soft", "/etc", tarfile.SYMTYPE)]))
    put("zip_extract", "valid.tar", tar_bytes([tar_file("t/one.txt", b"one")]))
    # "S" lines: entries the harness writes into a zip itself.
    put("zip_extract", "structured_ok.txt", "S\nd top\nf top/a.txt\nf b\\c.txt\nf ./d/e.txt\n")
    put("zip_extract", "structured_bad.txt", "S\nf ok.txt\nf ../up.txt\nl ln>../../x\nh hl>ok.txt\nf /abs.txt\n")
    put("zip_extract", "structured_odd_names.txt", "S\nf b\\\x00zz\nf b\nf dir/\nd top\nf top\nf ./d\nf ./d/e.txt\n")
    put("zip_extract", "truncated.zip", zip_bytes([("a.bin", bytes(range(256)) * 4)], zipfile.ZIP_STORED)[:300])
    put("zip_extract", "no_directory.zip", zip_bytes([("a.txt", b"hello" * 50)])[:60])


def installed_files():
    put("installed_files", "valid.json", json.dumps(
        {"install_path": "@INSTALL@", "files": ["a.txt", "sub/deeper/c.txt", "lnk", "missing.txt"]}))
    put("installed_files", "unsafe.json", json.dumps(
        {"install_path": "@INSTALL@", "files": ["../keep.txt", "/etc/passwd", "sub/../../keep.txt", ".",
                                                 "sub\\..\\..\\keep.txt", "C:/x", "", "dirlnk/kept.txt", 5]}))
    put("installed_files", "folder_listed.json", json.dumps(
        {"install_path": "@INSTALL@", "files": ["sub", "sub/", "sub//b.txt", "dirlnk"]}))
    put("installed_files", "other_install.json", json.dumps({"install_path": "/nowhere", "files": ["a.txt"]}))
    put("installed_files", "broken.json", '{"install_path":"@INSTALL@","files":[')


def chunk_list():
    def header(rule, file_size, count, version=1):
        return (b"HVCHUNKS" + struct.pack("<IIII", version, *rule) + struct.pack("<QQ", file_size, count) +
                bytes(range(32)) + bytes(8))

    def entry(size, stored, n):
        return struct.pack("<II", size, stored) + bytes([n]) * 32

    rule = (256, 1024, 4096)
    sizes = [300, 4096, 1000, 5]
    body = b"".join(entry(s, s - (s // 4 if n % 2 else 0), n) for n, s in enumerate(sizes))
    put("chunk_list", "valid.list", header(rule, sum(sizes), len(sizes)) + body)
    put("chunk_list", "empty_file.list", header(rule, 0, 0))
    put("chunk_list", "short_middle.list", header(rule, 1305, 3) + entry(300, 300, 1) + entry(200, 200, 2) +
        entry(805, 805, 3))
    put("chunk_list", "sum_off.list", header(rule, sum(sizes) + 1, len(sizes)) + body)
    put("chunk_list", "count_off.list", header(rule, sum(sizes), len(sizes) + 1) + body)
    put("chunk_list", "bad_rule.list", header((256, 1000, 4096), sum(sizes), len(sizes)) + body)
    put("chunk_list", "huge_count.list", header(rule, 1 << 40, 1 << 40) + body)
    put("chunk_list", "version2.list", header(rule, sum(sizes), len(sizes), 2) + body)


for seeds in (manifest, settings, launcher_config, file_hash_cache, language_file, launcher_version, inflate,
              zip_extract, installed_files, chunk_list):
    seeds()
