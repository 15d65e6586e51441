"""The private names of the interpreter's process facility that the analysis helper, its children
and the manager connections rely on (listed at the head of servers/analysis_children.hpp), and of
its threading module that the ML port's handler threads rely on (servers/handler_threads.hpp), and
of its socket servers that the ML port's accept loop relies on (servers/server_classes.hpp):
each still there, in the shape the service uses. A new interpreter that changes one fails here
first."""
import _thread
import inspect
import multiprocessing
import multiprocessing.managers
import multiprocessing.process
import multiprocessing.util
import socketserver
import threading
import weakref

import pytest


def proxy_of_a_manager():
    manager = multiprocessing.managers.SyncManager(ctx=multiprocessing.get_context("fork"))
    manager.start()
    try:
        return manager, manager.dict()
    except BaseException:
        manager.shutdown()
        raise


def check_afterfork_registry():
    registry = multiprocessing.util._afterfork_registry
    assert isinstance(registry, weakref.WeakValueDictionary)
    marker = object.__new__(type("Marker", (), {}))
    multiprocessing.util.register_after_fork(marker, print)
    (order, ident, step), = [k for k in registry.keys() if k[1] == id(marker)]
    assert isinstance(order, int) and step is print


def check_proxy_after_fork_and_manager():
    manager, proxy = proxy_of_a_manager()
    try:
        registry = multiprocessing.util._afterfork_registry
        steps = [k[2] for k in registry.keys() if k[1] == id(proxy)]
        assert multiprocessing.managers.BaseProxy._after_fork in steps
        assert hasattr(proxy, "_manager")
    finally:
        manager.shutdown()


def check_address_to_local():
    manager, proxy = proxy_of_a_manager()
    try:
        local, ids = multiprocessing.managers.BaseProxy._address_to_local[manager.address]
        assert hasattr(local, "__dict__") and isinstance(ids, multiprocessing.managers.ProcessLocalSet)
    finally:
        manager.shutdown()


def check_children():
    assert isinstance(multiprocessing.process._children, set)


def check_run_finalizers():
    assert callable(multiprocessing.util._run_finalizers)


def check_queue_pipe_ends():
    q = multiprocessing.get_context("fork").Queue()
    try:
        assert q._reader.fileno() >= 0 and q._writer.fileno() >= 0
    finally:
        q.close()


def check_thread_start_steps():
    """A thread entered in the registry of threads being started and run by its bootstrap moves on
    to the running ones."""
    ran = threading.Event()
    t = threading.Thread(target=ran.set)
    with threading._active_limbo_lock:
        threading._limbo[t] = t
    _thread.start_new_thread(t._bootstrap, ())
    assert ran.wait(10)
    t.join(10)
    assert not t.is_alive() and t not in threading._limbo


def check_shutdown_locks():
    assert isinstance(threading._shutdown_locks, set)
    with threading._shutdown_locks_lock:
        pass


def check_manager_process():
    manager, proxy = proxy_of_a_manager()
    try:
        process = manager._process
        assert process.sentinel >= 0 and process.exitcode is None
    finally:
        manager.shutdown()


def check_one_request_step():
    """One accepted connection handled without waiting, and the hook the loop calls after each wait."""
    assert inspect.signature(socketserver.BaseServer._handle_request_noblock).parameters.keys() == {"self"}
    assert "self.service_actions()" in inspect.getsource(socketserver.BaseServer.serve_forever)


@pytest.mark.parametrize("check", [check_afterfork_registry, check_proxy_after_fork_and_manager,
                                   check_address_to_local, check_children, check_run_finalizers,
                                   check_queue_pipe_ends, check_thread_start_steps, check_shutdown_locks,
                                   check_manager_process, check_one_request_step])
def test_private_names_relied_on(check):
    check()
