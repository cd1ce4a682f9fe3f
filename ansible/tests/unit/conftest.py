# The collection's module_utils are imported as Ansible imports them, from
# an ansible_collections tree; a link in the test's own scratch directory
# makes one without installing the collection.
import os
import sys

import pytest

COLLECTION = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))


@pytest.fixture(scope='session')
def kelctl_utils(tmp_path_factory):
    root = tmp_path_factory.mktemp('collections')
    namespace = root / 'ansible_collections' / 'kelsvc'
    namespace.mkdir(parents=True)
    (namespace / 'kel').symlink_to(COLLECTION)
    sys.path.insert(0, str(root))
    try:
        from ansible_collections.kelsvc.kel.plugins.module_utils import kelctl
        yield kelctl
    finally:
        sys.path.remove(str(root))
