"""Uploads and downloads through the agent."""

from __future__ import annotations

from pathlib import Path

import pytest

import eka


def test_upload_sends_the_file(agent, sim, tmp_path):
    src = tmp_path / "report.txt"
    src.write_text("measured\n")
    agent.upload(src, timeout=10, extra="note")
    (req,) = sim.journal("APP_FILE_SUBSCRIBE_REQUEST")
    assert (req["file_name"], req["path"], req["extra"]) == ("report.txt", str(src), "note")
    assert (sim.state / "cloud" / "report.txt").read_text() == "measured\n"


def test_download_returns_the_received_file(agent, sim, tmp_path):
    cloud = sim.state / "cloud"
    cloud.mkdir(exist_ok=True)
    (cloud / "firmware.bin").write_bytes(b"\x00\x01image")
    dest = tmp_path / "in"
    dest.mkdir()
    got = agent.download("firmware.bin", dest, timeout=10)
    assert got == dest / "firmware.bin" and isinstance(got, Path)
    assert got.read_bytes() == b"\x00\x01image"


@pytest.mark.parametrize("direction", ["upload", "download"])
def test_transfer_refused_or_timed_out(agent, sim, tmp_path, direction):
    (tmp_path / "f.txt").write_text("x")

    def transfer(timeout=10):
        if direction == "upload":
            agent.upload(tmp_path / "f.txt", timeout=timeout)
        else:
            agent.download("f.txt", tmp_path, timeout=timeout)

    sim.ctl("refuse-file", "f.txt", -9, 2)
    with pytest.raises(eka.Error) as caught:
        transfer()
    assert caught.value.code == -9
    sim.ctl("reset")
    sim.ctl("pending-file", "f.txt")
    with pytest.raises(eka.Timeout):
        transfer(timeout=0.3)
