import { combineReducers, configureStore, createSlice, type PayloadAction } from '@reduxjs/toolkit';
import type {
  Anime,
  Episode,
  HomeList,
  InternetInfo,
  PageId,
  PageProps,
  Skip,
  Translation,
  UserInfo,
  VideoSource,
} from './types';

export interface CommonFields {
  fullscreen: boolean;
  currentPage: PageId;
  currentPageLoading: PageId;
  pageProps: PageProps | undefined;
  currentAnime: Anime | undefined;
  currentEpisodes: Episode[] | undefined;
  currentEpisode: Episode | undefined;
  currentTranslation: Translation | undefined;
  currentQualities: VideoSource[] | undefined;
  currentQuality: VideoSource | undefined;
  skips: Skip[] | undefined;
  playerMessage: string | undefined;
  homePageLists: HomeList[];
  // null is what an unreadable user cache yields; it counts as signed out.
  userInfo: UserInfo | null | undefined;
  internetInfo: InternetInfo | undefined;
}

export interface CommonState {
  common: CommonFields;
}

export const initialCommonFields: CommonFields = {
  fullscreen: false,
  currentPage: 'index',
  currentPageLoading: 'index',
  pageProps: {},
  currentAnime: undefined,
  currentEpisodes: undefined,
  currentEpisode: undefined,
  currentTranslation: undefined,
  currentQualities: undefined,
  currentQuality: undefined,
  skips: undefined,
  playerMessage: undefined,
  homePageLists: [],
  userInfo: undefined,
  internetInfo: undefined,
};

// Each action stores its payload as it comes: no validation, no merging.
export const commonSlice = createSlice({
  name: 'common',
  initialState: { common: initialCommonFields } as CommonState,
  reducers: {
    setFullscreen(state, action: PayloadAction<boolean>) {
      state.common.fullscreen = action.payload;
    },
    setPage(state, action: PayloadAction<PageId>) {
      state.common.currentPage = 'loading';
      state.common.currentPageLoading = action.payload;
    },
    // The end of a page change; only the loading page issues it.
    setPage2(state, action: PayloadAction<PageId>) {
      state.common.currentPage = action.payload;
    },
    setPageProps(state, action: PayloadAction<PageProps | undefined>) {
      state.common.pageProps = action.payload;
    },
    setCurrentAnime(state, action: PayloadAction<Anime | undefined>) {
      state.common.currentAnime = action.payload;
    },
    setCurrentEpisodes(state, action: PayloadAction<Episode[] | undefined>) {
      state.common.currentEpisodes = action.payload;
    },
    setCurrentEpisode(state, action: PayloadAction<Episode | undefined>) {
      state.common.currentEpisode = action.payload;
    },
    setCurrentTranslation(state, action: PayloadAction<Translation | undefined>) {
      state.common.currentTranslation = action.payload;
    },
    setCurrentQualities(state, action: PayloadAction<VideoSource[] | undefined>) {
      state.common.currentQualities = action.payload;
    },
    setCurrentQuality(state, action: PayloadAction<VideoSource | undefined>) {
      state.common.currentQuality = action.payload;
    },
    setSkips(state, action: PayloadAction<Skip[] | undefined>) {
      state.common.skips = action.payload;
    },
    setPlayerMessage(state, action: PayloadAction<string>) {
      state.common.playerMessage = action.payload;
    },
    // Blocks find their list by title, so a title is kept at most once.
    addHomeBlock(state, action: PayloadAction<HomeList>) {
      const lists = state.common.homePageLists.filter((l) => l.title !== action.payload.title);
      lists.push(action.payload);
      state.common.homePageLists = lists;
    },
    setUserInfo(state, action: PayloadAction<UserInfo | null | undefined>) {
      state.common.userInfo = action.payload;
    },
    setInternetInfo(state, action: PayloadAction<InternetInfo>) {
      state.common.internetInfo = action.payload;
    },
  },
});

export const {
  setFullscreen,
  setPage,
  setPage2,
  setPageProps,
  setCurrentAnime,
  setCurrentEpisodes,
  setCurrentEpisode,
  setCurrentTranslation,
  setCurrentQualities,
  setCurrentQuality,
  setSkips,
  setPlayerMessage,
  addHomeBlock,
  setUserInfo,
  setInternetInfo,
} = commonSlice.actions;

const rootReducer = combineReducers({ common: commonSlice.reducer });

export type RootState = ReturnType<typeof rootReducer>;

export function makeStore(preloadedState?: Partial<RootState>) {
  return configureStore({ reducer: rootReducer, preloadedState });
}

export type AppStore = ReturnType<typeof makeStore>;
export type AppDispatch = AppStore['dispatch'];

const field =
  <K extends keyof CommonFields>(key: K) =>
  (state: RootState): CommonFields[K] =>
    state.common.common[key];

export const selectFullscreen = field('fullscreen');
export const selectCurrentPage = field('currentPage');
export const selectCurrentPageLoading = field('currentPageLoading');
export const selectPageProps = field('pageProps');
export const selectCurrentAnime = field('currentAnime');
export const selectCurrentEpisodes = field('currentEpisodes');
export const selectCurrentEpisode = field('currentEpisode');
export const selectCurrentTranslation = field('currentTranslation');
export const selectCurrentQualities = field('currentQualities');
export const selectCurrentQuality = field('currentQuality');
export const selectSkips = field('skips');
export const selectPlayerMessage = field('playerMessage');
export const selectHomePageLists = field('homePageLists');
export const selectUserInfo = field('userInfo');
export const selectInternetInfo = field('internetInfo');

export { useAppDispatch, useAppSelector } from './hooks';
