import { createRoot } from 'react-dom/client';
import { Provider } from 'react-redux';
import { exposeStoreForAutomation } from './core/automation';
import { RootView } from './core/RootView';
import { makeStore } from './core/store';

const store = makeStore();
exposeStoreForAutomation(store);

const root = document.getElementById('root');
if (!root) throw new Error('index.html has no #root');
createRoot(root).render(
  <Provider store={store}>
    <RootView />
  </Provider>,
);
